/*
 * Takes the service manager's settings out of the environment once, then reports state changes as
 * single datagrams. A notifier with no socket path stays silent, because the send step refuses an
 * empty path. Each send opens and closes its own socket, so no descriptor is kept between reports.
 */
#include "cmd/mirn-acp/sdnotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mirn::cmd {

namespace {

std::string TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string value = v ? v : "";
  unsetenv(name);
  return value;
}

// A positive decimal number, or 0.
long long ParsePositive(const std::string& text) {
  // Eighteen digits stay below the long long limit of about 9.2e18, so the loop cannot overflow;
  // longer text counts as 0.
  if (text.empty() || text.size() > 18) return 0;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

ServiceNotifier ServiceNotifier::FromEnvironment() {
  ServiceNotifier n;
  n.socket_ = TakeEnv("NOTIFY_SOCKET");
  const long long usec = ParsePositive(TakeEnv("WATCHDOG_USEC"));
  const std::string pid = TakeEnv("WATCHDOG_PID");
  // A watchdog meant for another process (the one that exec'd us, say) is not ours.
  const bool ours = pid.empty() || ParsePositive(pid) == static_cast<long long>(getpid());
  if (usec > 0 && ours) n.watchdog_ = std::chrono::microseconds(usec);
  return n;
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_(std::move(other.socket_)), watchdog_(other.watchdog_) {
  // A moved-from string has unspecified contents; clearing it keeps the old object from sending.
  other.socket_.clear();
  other.watchdog_ = std::chrono::microseconds(0);
}

bool ServiceNotifier::Send(const std::string& socket_path, std::string_view state) {
  if (socket_path.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  // Only absolute paths and abstract names ("@…") are valid here.
  if (socket_path[0] != '/' && socket_path[0] != '@') return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Abstract names are delimited by length, so trailing zeros would become part of the name: "@ab"
  // gives the path offset plus 3.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
               len);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(state.size());
}

void ServiceNotifier::Ready() { (void)Send(socket_, "READY=1"); }

void ServiceNotifier::Stopping() { (void)Send(socket_, "STOPPING=1"); }

void ServiceNotifier::Watchdog() {
  if (watchdog_.count() > 0) (void)Send(socket_, "WATCHDOG=1");
}

}  // namespace mirn::cmd
