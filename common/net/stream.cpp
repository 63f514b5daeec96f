#include "common/net/stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirn::net {

const base::Error ErrInterrupted = base::Error::Sentinel("use of closed network connection");

namespace {
constexpr int kPollSliceMs = 50;
}

Stream::~Stream() { ::close(fd_); }

base::Status Stream::StartTLS(const base::Context&, const std::string&) {
  return base::Fail("tls: not available");
}

base::Status Stream::WaitReady(const base::Context& ctx, short events) {
  for (;;) {
    if (interrupted_) return base::Fail(ErrInterrupted);
    if (auto err = ctx.Err()) return base::Fail(*err);
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, kPollSliceMs);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError(errno));
  }
}

base::Result<size_t> Stream::Read(const base::Context& ctx, char* buf, size_t n) {
  for (;;) {
    if (interrupted_) return base::Fail(ErrInterrupted);
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
    if (auto st = WaitReady(ctx, POLLIN); !st) return base::Fail(st.error());
  }
}

base::Status Stream::Write(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (interrupted_) return base::Fail(ErrInterrupted);
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(size_t(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    if (auto st = WaitReady(ctx, POLLOUT); !st) return st;
  }
  return {};
}

base::Status Stream::WriteAll(const base::Context& ctx, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (auto st = Write(ctx, p); !st) return st;
  }
  return {};
}

void Stream::Interrupt() {
  interrupted_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host, uint16_t port) {
  const std::string where = "dial tcp " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return base::Fail(where + ": lookup " + host + ": " + gai_strerror(rc));
  }
  base::Error last("no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError(errno);
      continue;
    }
    auto s = std::make_unique<Stream>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Wrap(base::ErrnoError(errno), "connect");
      continue;
    }
    if (auto st = s->WaitReady(ctx, POLLOUT); !st) {
      last = st.error();
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = base::Wrap(base::ErrnoError(err), "connect");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  return base::Fail(base::Wrap(last, where));
}

}  // namespace mirn::net
