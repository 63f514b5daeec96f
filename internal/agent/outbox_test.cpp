#include "internal/agent/outbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {
namespace {

using namespace std::chrono_literals;

// A pipe standing for the agent's input: the outbox writes its
// non-blocking write end; the test reads the other end, or does not.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  // Fills the pipe until a write would block; returns what was written.
  std::string Fill() {
    std::string all;
    const std::string block(4096, 'f');
    for (;;) {
      ssize_t n = ::write(w, block.data(), block.size());
      if (n <= 0) return all;
      all.append(block, 0, size_t(n));
    }
  }
  // Reads exactly `n` bytes, for at most `limit`.
  std::string Read(size_t n, base::Clock::duration limit = 30s) {
    std::string out;
    const auto until = base::Clock::now() + limit;
    char buf[1 << 16];
    while (out.size() < n && base::Clock::now() < until) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t got = ::read(r, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  bool Readable(int timeout_ms) {
    pollfd p{r, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
};

// What the outbox reported through its failure hook.
class Failures {
 public:
  std::function<void(const base::Error&)> Hook() {
    return [this](const base::Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits for the first failure, at most `limit`.
  bool Wait(base::Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !errors_.empty(); });
  }
  std::vector<base::Error> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Error> errors_;
};

// A hold whose release the test can see.
std::pair<std::shared_ptr<void>, std::weak_ptr<void>> Hold() {
  auto hold = std::make_shared<int>(0);
  return {hold, hold};
}

std::string Line(char c, size_t size) { return std::string(size - 1, c) + "\n"; }

TEST(OutboxTest, ReaderThatNeverReadsFailsTheOutboxAfterTheStallLimit) {
  Pipe pipe;
  Failures failures;
  Outbox box(pipe.w, 200ms, size_t(8) << 20);
  box.Start(failures.Hook());
  auto [written_hold, written] = Hold();
  auto [queued_hold, queued] = Hold();
  const auto start = base::Clock::now();
  ASSERT_TRUE(box.PutNow(Line('a', 1 << 20), std::move(written_hold)));  // more than the pipe holds
  ASSERT_TRUE(box.PutNow("queued\n", std::move(queued_hold)));
  ASSERT_TRUE(failures.Wait(30s)) << "a write that made no progress never failed";
  EXPECT_GE(base::Clock::now() - start, 200ms) << "failed before the stall limit";
  auto errors = failures.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(base::Is(errors[0], ErrNotReading)) << errors[0].message();
  EXPECT_EQ(errors[0].message(), "agent is not reading its input");
  // What was queued is dropped and let go; later lines are refused.
  EXPECT_TRUE(written.expired());
  EXPECT_TRUE(queued.expired());
  auto now = box.PutNow("x\n");
  ASSERT_FALSE(now);
  EXPECT_TRUE(base::Is(now.error(), ErrNotReading));
  auto waiting = box.Put(base::Context::Background(), "x\n");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), ErrNotReading));
}

// The stall limit counts from the last progress, not from the start of the
// line: a slow reader that keeps reading is written to for as long as it
// takes.
TEST(OutboxTest, ReaderThatKeepsReadingIsNeverFailed) {
  Pipe pipe;
  Failures failures;
  Outbox box(pipe.w, 1s, size_t(8) << 20);
  box.Start(failures.Hook());
  const std::string line = Line('s', 4 << 20);
  ASSERT_TRUE(box.PutNow(line));
  // About 64 reads, 25 ms apart: longer in all than the stall limit.
  std::string got;
  char buf[1 << 16];
  const auto until = base::Clock::now() + 60s;
  while (got.size() < line.size() && base::Clock::now() < until && failures.Errors().empty()) {
    if (!pipe.Readable(100)) continue;
    ssize_t n = ::read(pipe.r, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(failures.Errors().empty()) << failures.Errors()[0].message();
  EXPECT_EQ(got.size(), line.size());
  EXPECT_EQ(got, line);
}

TEST(OutboxTest, WithdrawDropsAQueuedLineButNotOneBeingWritten) {
  Pipe pipe;
  Outbox box(pipe.w, 60s, size_t(8) << 20);
  box.Start(nullptr);
  const std::string a = Line('a', 256 << 10);  // more than the pipe: its writing stays in progress
  auto ta = box.Put(base::Context::Background(), a);
  ASSERT_TRUE(ta);
  ASSERT_TRUE(pipe.Readable(10000)) << "the first line was not written";
  auto [b_hold, b_released] = Hold();
  auto tb = box.Put(base::Context::Background(), "b\n", std::move(b_hold));
  auto tc = box.Put(base::Context::Background(), "c\n");
  ASSERT_TRUE(tb);
  ASSERT_TRUE(tc);
  EXPECT_FALSE(box.Withdraw(*ta)) << "a line whose writing began was withdrawn";
  EXPECT_TRUE(box.Withdraw(*tb));
  EXPECT_TRUE(b_released.expired()) << "a withdrawn line is let go at once";
  EXPECT_FALSE(box.Withdraw(*tb));
  EXPECT_FALSE(box.Withdraw(*tc + 1000));
  EXPECT_EQ(pipe.Read(a.size() + 2), a + "c\n");
}

// Put waits while the queue holds more than its bound (one line larger than
// the bound goes in when the queue is empty); PutNow never waits.
TEST(OutboxTest, PutWaitsForRoomPutNowDoesNot) {
  Pipe pipe;
  const std::string filler = pipe.Fill();  // the agent has read nothing yet
  Outbox box(pipe.w, 60s, 100);
  box.Start(nullptr);
  const std::string a = Line('a', 150), b = Line('b', 60), c = Line('c', 60), d = Line('d', 60);
  ASSERT_TRUE(box.Put(base::Context::Background(), a)) << "a large line was refused by an empty queue";
  {
    base::Context short_wait = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto r = box.Put(short_wait, b);
    ASSERT_FALSE(r) << "a line went in beyond the bound";
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().message();
  }
  ASSERT_TRUE(box.PutNow(c));
  base::Context bounded = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto waiting = std::async(std::launch::async, [&] { return box.Put(bounded, d); });
  // The agent reads: room is made and the waiting line goes in after the others.
  EXPECT_EQ(pipe.Read(filler.size() + a.size() + c.size() + d.size()), filler + a + c + d);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(OutboxTest, CloseEndsAWaitingPutAndAStuckWrite) {
  Pipe pipe;
  (void)pipe.Fill();
  Outbox box(pipe.w, 120s, 100);
  box.Start(nullptr);
  auto [a_hold, a_released] = Hold();
  ASSERT_TRUE(box.Put(base::Context::Background(), Line('a', 80), std::move(a_hold)));
  auto waiting = std::async(std::launch::async, [&] { return box.Put(base::Context::Background(), Line('b', 80)); });
  const auto start = base::Clock::now();
  box.Close();
  EXPECT_LT(base::Clock::now() - start, 30s) << "Close waited for the stall limit";
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnClosed)) << r.error().message();
  EXPECT_TRUE(a_released.expired());
  auto later = box.PutNow("x\n");
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrConnClosed));
}

}  // namespace
}  // namespace mirn::agent
