// A stand-in for a NATS server that speaks just enough of the client
// protocol for a client to connect and flush: it greets every connection
// with an INFO line of the test's choosing, answers PING with PONG and
// ignores everything else. For tests of what a client makes of an odd or
// hostile server (a greeting with members of the wrong type, control
// characters in its name). Each connection is served on a thread of its
// own, so a client may hold one open while it opens another.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirn::testsupport {

class FakeNatsServer {
 public:
  // `info` is the JSON text after "INFO ".
  explicit FakeNatsServer(std::string info);
  ~FakeNatsServer();
  FakeNatsServer(const FakeNatsServer&) = delete;
  FakeNatsServer& operator=(const FakeNatsServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;  // nats://127.0.0.1:<port>

 private:
  void Accept();
  void Serve(int fd);

  std::string info_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace mirn::testsupport
