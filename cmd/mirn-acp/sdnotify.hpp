// Readiness and liveness reports to the service manager (systemd's notify
// protocol): one datagram per state change on the Unix socket named by
// $NOTIFY_SOCKET. Without that variable every call does nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mirn::cmd {

class ServiceNotifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and removes them
  // from the environment, so the agent child does not inherit them. Call it
  // before any thread starts (it changes the environment).
  static ServiceNotifier FromEnvironment();

  ServiceNotifier() = default;
  ~ServiceNotifier() = default;
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends "READY=1".
  void Ready();
  // Sends "STOPPING=1".
  void Stopping();
  // Sends "WATCHDOG=1". The caller pings every half watchdogInterval()
  // while the program is healthy, from the loop whose life it vouches for.
  void Watchdog();

  bool enabled() const { return !socket_.empty(); }
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  // Sends one datagram to `socket_path` ("@name" is the abstract namespace)
  // without waiting: a socket nobody reads loses the datagram. Returns false
  // when it could not be sent; the caller does not act on it.
  static bool Send(const std::string& socket_path, std::string_view state);

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_{0};  // zero: no watchdog
};

}  // namespace mirn::cmd
