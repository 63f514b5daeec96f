// A TCP relay on loopback, in front of another loopback port: a test can cut
// a client off its server (every relayed connection dropped, new ones closed
// at once) while the server itself stays up, and let it back in later; or
// turn the path into a black hole (connections stay open, nothing passes).
#pragma once

#include <atomic>
#include <cstdint>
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
  // Turns the relay into a black hole, as a network path that stops
  // forwarding without closing anything: every connection, relayed or new,
  // stays open and nothing more is read or passed on in either direction,
  // until Resume or Cut.
  void Hold();
  void Resume();

 private:
  void AcceptLoop();
  void Pump(int client, int server, uint64_t generation);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: readable once the relay stops
  std::atomic<bool> cut_{false};
  std::atomic<bool> held_{false};
  std::atomic<uint64_t> generation_{0};  // advanced by Cut: older pumps end
  std::mutex mu_;
  std::set<std::pair<int, int>> live_;  // guarded by mu_; closed only under mu_
  std::vector<std::thread> pumps_;      // guarded by mu_
  std::thread acceptor_;
};

}  // namespace mirn::testsupport
