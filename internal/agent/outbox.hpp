// The agent's standard input: a bounded queue of lines and the one thread
// that writes them. A write that makes no progress for the stall limit
// means the agent is not reading; the outbox then fails, and so does every
// line waiting in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::agent {

// The connection to the agent has ended.
extern const base::Error ErrConnClosed;
// "agent is not reading its input".
extern const base::Error ErrNotReading;

class Outbox {
 public:
  // Writes to `fd` (non-blocking; owned by the caller). Lines wait while
  // more than `max_bytes` are queued (one larger line is taken when the
  // queue is empty).
  Outbox(int fd, std::chrono::milliseconds stall, size_t max_bytes);
  ~Outbox();  // Close()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the writer. `on_fail` runs once, on the writer thread, when a
  // write fails or stalls; lines are refused from then on.
  void Start(std::function<void(const base::Error&)> on_fail);

  // Queues `line`, waiting for room until `ctx` ends or the outbox fails.
  // `hold` is released once the line is written or dropped. Returns a
  // ticket for Withdraw.
  base::Result<uint64_t> Put(const base::Context& ctx, std::string line, std::shared_ptr<void> hold = {});
  // Queues `line` without waiting for room: for answers and notifications.
  base::Status PutNow(std::string line, std::shared_ptr<void> hold = {});
  // Drops a queued line whose writing has not begun; true when dropped.
  bool Withdraw(uint64_t ticket);

  // Stops the writer and drops what is queued. Later Puts fail.
  void Close();

 private:
  struct Item {
    uint64_t ticket;
    std::string line;
    std::shared_ptr<void> hold;
  };
  void run();
  // Writes all of `line`; the error when the agent stalls, closes its input
  // or the outbox closes.
  base::Status writeAll(std::string_view line);
  base::Status refusal() const;  // why lines are refused now; ok when they are not

  int fd_;
  int wake_fd_;  // eventfd: readable once Close starts
  std::chrono::milliseconds stall_;
  size_t max_bytes_;
  std::function<void(const base::Error&)> on_fail_;
  std::thread writer_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // room made, item queued, failed or closed
  std::deque<Item> queue_;          // front is being written once writing_ is set
  size_t bytes_ = 0;
  uint64_t next_ticket_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace mirn::agent
