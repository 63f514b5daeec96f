// Readiness and liveness reports to the service manager (systemd's notify
// protocol): one datagram per state change on the Unix socket named by
// $NOTIFY_SOCKET. Without that variable every call does nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/context.hpp"

namespace mirn::cmd {

class ServiceNotifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and removes them
  // from the environment, so the agent child does not inherit them. Call it
  // before any thread starts (it changes the environment).
  static ServiceNotifier FromEnvironment();

  ServiceNotifier() = default;
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends "READY=1".
  void Ready();
  // Sends "STOPPING=1" and stops the watchdog pings.
  void Stopping();
  // When the service manager asked for a watchdog, sends "WATCHDOG=1" every
  // half interval from a thread of its own until `ctx` ends or Stopping.
  void StartWatchdog(const base::Context& ctx);

  bool enabled() const { return !socket_.empty(); }
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  // Sends one datagram to `socket_path` ("@name" is the abstract namespace).
  // Returns false when it could not be sent; the caller does not act on it.
  static bool Send(const std::string& socket_path, std::string_view state);

 private:
  void stopWatchdog();

  std::string socket_;
  std::chrono::microseconds watchdog_{0};  // zero: no watchdog
  base::Context watchdog_ctx_;
  std::thread watchdog_thread_;
};

}  // namespace mirn::cmd
