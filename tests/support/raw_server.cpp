/*
 * Accepts loopback connections on a thread of its own and hands them one at a time to a test's
 * function, closing each when that returns. The helpers are blocking reads and writes for such
 * functions; they rely on the 10 s timeouts set after accept to get past a silent peer.
 */
#include "tests/support/raw_server.hpp"

#include "tests/support/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace mirn::testsupport {

RawServer::RawServer(Serve serve, bool ipv6) : serve_(std::move(serve)), ipv6_(ipv6) {
  LoopbackListener l = ListenLoopback(ipv6);
  listen_fd_ = l.fd;
  port_ = l.port;
  // Started last, because Run uses the listening descriptor set above.
  thread_ = std::thread([this] { Run(); });
}

RawServer::~RawServer() {
  // The flag goes up first: the shutdown makes a blocked accept fail, and Run returns only if it
  // then sees the flag. The descriptor is closed after the join, when Run no longer uses it.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::BaseURL() const {
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

void RawServer::Run() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_(fd);
    ::close(fd);
  }
}

std::string ReadRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || data.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, size_t(n));
    size_t end = data.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t length = 0;
      size_t at = data.find("\r\nContent-Length: ");
      // 18 is the length of the searched text, line break included. With the head's end found at
      // 50 and a length of 5, `want` becomes 50 + 4 + 5 = 59.
      if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 18, nullptr, 10);
      want = end + 4 + length;
    }
  }
  return data;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void WaitForClose(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace mirn::testsupport
