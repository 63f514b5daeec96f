// The shutdown context of `serve`: cancelled by the first SIGINT, SIGTERM or
// SIGHUP. Later signals are absorbed until Stop(), which restores their
// default action.
#pragma once

#include <thread>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::cmd {

class ShutdownSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread
  // started after it) and starts the thread that waits for them.
  static base::Result<std::unique_ptr<ShutdownSignals>> Start(const base::Context& parent);
  ~ShutdownSignals();

  const base::Context& Context() const { return ctx_; }

  // Stops the waiting thread and restores the default action of the three signals.
  void Stop();

 private:
  ShutdownSignals() = default;
  base::Context ctx_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread waiter_;
};

}  // namespace mirn::cmd
