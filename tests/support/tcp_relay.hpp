// A TCP relay on loopback, in front of another loopback port: a test can cut
// a client off its server (every relayed connection dropped, new ones closed
// at once) while the server itself stays up, and let it back in later.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirn::testsupport {

class TcpRelay {
 public:
  // Listens on a port of 127.0.0.1 that the kernel picks and relays every
  // connection to 127.0.0.1:`target_port`.
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Drops every relayed connection; until Resume, new ones are closed as
  // soon as they are accepted.
  void Cut();
  void Resume();

 private:
  void AcceptLoop();
  void Pump(int client, int server);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: readable once the relay stops
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::set<std::pair<int, int>> live_;  // guarded by mu_; closed only under mu_
  std::vector<std::thread> pumps_;      // guarded by mu_
  std::thread acceptor_;
};

}  // namespace mirn::testsupport
