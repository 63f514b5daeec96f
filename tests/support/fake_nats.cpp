/*
 * Waiting threads poll in steps of at most 50 ms and then look at stop_, so the destructor ends
 * them by setting that flag. It joins the acceptor first, because that thread is what adds to
 * conns_, then the connection threads, and closes the listening socket when no thread uses it any
 * more. Each connection thread closes its own descriptor.
 */
#include "tests/support/fake_nats.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/listen.hpp"
#include "tests/support/raw_server.hpp"

namespace mirn::testsupport {

namespace {

// How often a waiting thread looks at the stop flag.
constexpr int kPollMillis = 50;

}  // namespace

FakeNatsServer::FakeNatsServer(std::string info) : info_(std::move(info)) {
  LoopbackListener l = ListenLoopback(false);
  listen_fd_ = l.fd;
  port_ = l.port;
  acceptor_ = std::thread([this] { Accept(); });
}

FakeNatsServer::~FakeNatsServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
}

std::string FakeNatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void FakeNatsServer::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeNatsServer::Serve(int fd) {
  std::string in;
  bool open = WriteAll(fd, "INFO " + info_ + "\r\n");
  while (open && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    // One read may bring several lines or part of one. With "PING\r\nPI" buffered, the loop
    // answers once, erases 6 bytes and keeps "PI" until more arrives.
    for (size_t end; open && (end = in.find("\r\n")) != std::string::npos;) {
      if (in.compare(0, 4, "PING") == 0) open = WriteAll(fd, "PONG\r\n");
      in.erase(0, end + 2);
    }
  }
  ::close(fd);
}

}  // namespace mirn::testsupport
