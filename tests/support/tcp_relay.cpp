/*
 * Accepts loopback connections on one thread and gives each its own connection to the target port
 * and its own Pump thread. Cut, Hold and Resume only change atomics that those threads look at,
 * and Cut also shuts down the sockets listed in live_. The destructor stops the acceptor first,
 * then cuts and joins the pumps, and closes the listener and the wake pipe last.
 */
#include "tests/support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/listen.hpp"
#include "tests/support/raw_server.hpp"

namespace mirn::testsupport {

namespace {

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  LoopbackListener l = ListenLoopback();
  listen_fd_ = l.fd;
  port_ = l.port;
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  (void)!write(wake_[1], "x", 1);
  acceptor_.join();
  Cut();
  std::vector<std::thread> pumps;
  {
    // Pump locks mu_ on its way out, so joining while holding the lock would deadlock. The
    // acceptor has already ended, so no pump can be added after the swap.
    std::lock_guard<std::mutex> lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpRelay::Cut() {
  cut_ = true;
  held_ = false;
  ++generation_;
  std::lock_guard<std::mutex> lock(mu_);
  // Only shuts the sockets down, which makes blocked reads and writes return; closing them is left
  // to the Pump that owns the pair.
  for (auto [a, b] : live_) {
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }
}

void TcpRelay::Hold() { held_ = true; }

void TcpRelay::Resume() {
  cut_ = false;
  held_ = false;
}

void TcpRelay::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable.
    if (fds[1].revents != 0) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = cut_ ? -1 : ConnectLoopback(target_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert({client, server});
    pumps_.emplace_back([this, client, server, gen = generation_.load()] { Pump(client, server, gen); });
  }
}

// Copies bytes both ways until either side ends or the relay is cut; while
// the relay holds, reads nothing (the kernel's buffers fill, then the
// senders' writes stall), checking every few milliseconds for a change.
void TcpRelay::Pump(int client, int server, uint64_t generation) {
  constexpr int kRecheckMs = 20;
  char buf[65536];
  bool open = true;
  // Comparing generations, not cut_, ends a pump even if Resume follows at once: one started at
  // generation 0 still sees 1 after cut_ is false again.
  while (open && generation_ == generation) {
    if (held_) {
      poll(nullptr, 0, kRecheckMs);
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, kRecheckMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Index 1 - i is the opposite side: bytes read from the client (0) go to the server (1), and
      // the reverse. End of stream on one side ends both directions.
      open = n > 0 && WriteAll(fds[1 - i].fd, std::string_view(buf, size_t(n)));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Erased and closed under one lock, so Cut cannot shut down a descriptor number that has since
  // been reused.
  live_.erase({client, server});
  shutdown(client, SHUT_RDWR);
  shutdown(server, SHUT_RDWR);
  close(client);
  close(server);
}

}  // namespace mirn::testsupport
