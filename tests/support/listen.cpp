/*
 * Binds TCP sockets to loopback ports that the kernel picks and reports which port each one got.
 * ListenLoopback goes on to listen and hands the descriptor to its caller, while RefusingPort
 * stops after binding and keeps its socket until it is destroyed. Both throw on failure, so
 * neither yields a value with a bad descriptor.
 */
#include "tests/support/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mirn::testsupport {

namespace {

// A TCP socket bound to an ephemeral port of the loopback address; -1 when
// it cannot be made.
int BindLoopback(bool ipv6, uint16_t& port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough for either family, and zeroed: the port stays 0, which asks bind for a free one.
  // getsockname then overwrites it with the port chosen.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port =
      ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

}  // namespace

LoopbackListener ListenLoopback(bool ipv6) {
  LoopbackListener l;
  l.fd = BindLoopback(ipv6, l.port);
  if (l.fd < 0 || ::listen(l.fd, 16) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    throw std::runtime_error("cannot listen on the loopback address");
  }
  return l;
}

RefusingPort::RefusingPort() {
  uint16_t port = 0;
  fd_ = BindLoopback(false, port);
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
  port_ = port;
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace mirn::testsupport
