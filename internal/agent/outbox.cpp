/*
 * Producers append lines under `mu_`, and the writer thread takes them from the front and writes
 * with the lock released, so a slow agent doesn't block other users of the queue. One condition
 * variable serves both sides: it wakes the writer for new lines and waiting Puts for freed room.
 * Failure and closing are both final, and `refusal` turns either into the error later callers get.
 * Lines queued before Start stay there until the writer runs.
 */
#include "internal/agent/outbox.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/system.hpp"

namespace mirn::agent {

const base::Error ErrConnClosed = base::Error::Sentinel("agent connection closed");
const base::Error ErrNotReading = base::Error::Sentinel("agent is not reading its input");

Outbox::Outbox(int fd, std::chrono::milliseconds stall, size_t max_bytes)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stall_(stall), max_bytes_(max_bytes) {}

Outbox::~Outbox() {
  // Joins the writer first, because `writeAll` polls `wake_fd_`.
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Outbox::Start(std::function<void(const base::Error&)> on_fail) {
  // Set before the thread exists, so `run` can read it without the lock.
  on_fail_ = std::move(on_fail);
  writer_ = std::thread([this] {
    base::NameThisThread("agent-writer");
    run();
  });
}

// The lock is let go before the join, since the writer needs it to finish. A repeated call returns
// at once.
void Outbox::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (writer_.joinable()) writer_.join();
  // Declared before the lock, so the holds are released after the mutex is.
  std::deque<Item> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(queue_);
  bytes_ = 0;
}

// Call with `mu_` held. A write failure outranks closing, so its reason survives a later Close.
base::Status Outbox::refusal() const {
  if (failed_) return base::Fail(*failed_);
  if (closed_) return base::Fail(ErrConnClosed);
  return {};
}

base::Result<uint64_t> Outbox::Put(const base::Context& ctx, std::string line, std::shared_ptr<void> hold) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t size = line.size();
  // With a bound of 100, an empty queue takes a line of 150; a line of 60 then waits until those
  // 150 bytes are gone.
  bool ok =
      base::Wait(ctx, cv_, lock, [&] { return failed_ || closed_ || queue_.empty() || bytes_ + size <= max_bytes_; });
  // Checked before `ok`, so a failed or closed outbox is reported even if the context ended too.
  if (auto st = refusal(); !st) return base::Fail(st.error());
  if (!ok) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  uint64_t ticket = ++next_ticket_;
  bytes_ += size;
  queue_.push_back(Item{ticket, std::move(line), std::move(hold)});
  cv_.notify_all();
  return ticket;
}

base::Status Outbox::PutNow(std::string line, std::shared_ptr<void> hold) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = refusal(); !st) return st;
  bytes_ += line.size();
  queue_.push_back(Item{++next_ticket_, std::move(line), std::move(hold)});
  cv_.notify_all();
  return {};
}

bool Outbox::Withdraw(uint64_t ticket) {
  Item dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->ticket != ticket) continue;
      // Part of this line may already be in the pipe.
      if (it == queue_.begin() && writing_) return false;
      bytes_ -= it->line.size();
      dropped = std::move(*it);
      queue_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

void Outbox::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    writing_ = true;
    std::string_view line = queue_.front().line;  // stays put: only this thread pops the front
    lock.unlock();
    base::Status st = writeAll(line);
    lock.lock();
    writing_ = false;
    Item done = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= done.line.size();
    // Waiters can't look until the lock is released, and by then `failed_` is set if the write
    // failed.
    cv_.notify_all();
    if (!st) {
      // A write cut short by Close is not reported as a failure.
      if (closed_) return;
      failed_ = st.error();
      std::deque<Item> dropped;
      dropped.swap(queue_);
      bytes_ = 0;
      lock.unlock();
      // Holds are gone before the hook runs.
      done = Item{};
      dropped.clear();
      if (on_fail_) on_fail_(st.error());
      return;
    }
    lock.unlock();
    done = Item{};  // releases its hold outside the lock
    lock.lock();
  }
}

base::Status Outbox::writeAll(std::string_view line) {
  auto last_progress = std::chrono::steady_clock::now();
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(size_t(n));
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // With a stall limit of 300 ms and the last progress 100 ms ago, this polls for at most 200
      // ms. After a timeout the write is tried once more before the line fails.
      auto left = stall_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 last_progress);
      if (left.count() <= 0) return base::Fail(ErrNotReading);
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) {
        return base::Fail(base::Wrap(base::ErrnoError(errno), "write to agent"));
      }
      // The eventfd is never read, so a wake-up sent before the poll still counts.
      if (fds[1].revents & POLLIN) return base::Fail(ErrConnClosed);
      continue;
    }
    // The agent closed its input (it exited or is exiting): the same end
    // of the connection that the reader reports, worded the same way.
    if (n < 0 && errno == EPIPE) return base::Fail(ErrConnClosed);
    return base::Fail(base::Error::WithCause("write to agent: " + base::ErrnoError(errno).message(), ErrConnClosed));
  }
  return {};
}

}  // namespace mirn::agent
