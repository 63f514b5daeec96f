// The service manager's end of $NOTIFY_SOCKET, for tests: a datagram socket
// bound in a temporary directory that reads what the bridge sends (READY=1,
// WATCHDOG=1, STOPPING=1), or whose queue a test fills so that nobody reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none comes within `bound`.
  std::optional<std::string> Next(std::chrono::milliseconds bound);

  // Waits for `state`, counting the watchdog pings met on the way; any other
  // datagram fails the test. False when `state` does not come within `bound`.
  bool WaitFor(const std::string& state, std::chrono::milliseconds bound, int* pings = nullptr);

  // Fills the socket's receive queue from a socket of the test's own until
  // the kernel refuses more: from then on a blocking sender waits until the
  // test reads. Returns how many datagrams it took.
  int Fill();

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace mirn::testsupport
