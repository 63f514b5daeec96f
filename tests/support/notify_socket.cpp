/*
 * Plays the receiving end of a Unix datagram socket bound at a path in a temporary directory. A
 * message is one datagram, so a read is a bounded poll followed by a single recv, and waiting for
 * a given state repeats that read against one deadline. The queue can also be filled from a second
 * socket; those messages then come out ahead of whatever is sent later.
 */
#include "tests/support/notify_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirn::testsupport {

namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves its last zero in place, so the path always
  // ends in NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

NotifySocket::NotifySocket() {
  path_ = dir_ / "notify.sock";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path_);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
}

NotifySocket::~NotifySocket() { close(fd_); }

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds bound) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool NotifySocket::WaitFor(const std::string& state, std::chrono::milliseconds bound, int* pings) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the time left is passed on, so pings cannot stretch the wait: with a bound of 1000 ms
    // and a ping at 400 ms, the next read gets about 600 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto msg = Next(left);
    if (!msg) return false;
    if (*msg == state) return true;
    if (*msg == "WATCHDOG=1") {
      if (pings) ++*pings;
      continue;
    }
    ADD_FAILURE() << "unexpected datagram " << *msg << " while waiting for " << state;
  }
  return false;
}

int NotifySocket::Fill() {
  int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path_);
  int sent = 0;
  // The queue holds a few datagrams (net.unix.max_dgram_qlen); the bound only
  // guards against a kernel that never refuses.
  while (sent < 100000) {
    // MSG_DONTWAIT turns a full queue into EAGAIN, which ends the loop; a blocking send would hang
    // here, since nothing reads meanwhile.
    ssize_t n = sendto(sender, "FILL=1", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ++sent;
  }
  EXPECT_EQ(errno, EAGAIN) << "the notify socket's queue did not fill: " << strerror(errno);
  close(sender);
  return sent;
}

}  // namespace mirn::testsupport
