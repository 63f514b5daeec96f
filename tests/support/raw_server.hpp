// A bare TCP server on loopback for tests of the HTTP client: each accepted
// connection is handed to a test's function, which reads and writes raw
// bytes, so that malformed, slow or hostile answers can be staged.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace mirn::testsupport {

class RawServer {
 public:
  // Serves one connection; the server closes `fd` afterwards.
  using Serve = std::function<void(int fd)>;
  // Listens on 127.0.0.1 (or ::1 when `ipv6`) and serves connections one
  // after another. Reads on accepted connections give up after 10 s.
  explicit RawServer(Serve serve, bool ipv6 = false);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>").
  std::string BaseURL() const;

 private:
  void Run();

  Serve serve_;
  bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads one request: the head up to the blank line and as many body bytes
// as its Content-Length says. "" when the peer closed or went silent first.
std::string ReadRequest(int fd);
// Writes all of `data`; false when the peer went away.
bool WriteAll(int fd, std::string_view data);
// Waits (up to 10 s) until the peer closes its side.
void WaitForClose(int fd);

}  // namespace mirn::testsupport
