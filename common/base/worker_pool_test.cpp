/*
 * Exercises WorkerPool through Submit, Threads and Stop. Gate holds jobs inside the pool, so a
 * test can keep threads busy, look at the pool in that state and then let the jobs go. Jobs report
 * through atomics, promises or a vector, which the tests read once Stop, a future or the pool's
 * destruction shows that the jobs ended. Tests that compare ThreadCount take their baseline before
 * they build the pool.
 */
#include "common/base/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_watch.hpp"

namespace mirn::base {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it; counts who is inside.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    // Tells WaitInside to look at the count again. Jobs and WaitInside share cv_, so notify_one
    // could wake a waiting job instead and the signal would be lost.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` jobs are inside, at most `limit`.
  bool WaitInside(int n, Clock::duration limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_ >= n; });
  }
  int Peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
  // Never goes back to false: a job that reaches Pass after Open is counted but does not wait.
  bool open_ = false;
};

TEST(WorkerPoolTest, RunsEveryJobOnAtMostItsThreads) {
  WorkerPool pool("test", 2, 100);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Pass();
      ++ran;
    }));
  }
  // Both threads are now held at the gate and the other 18 jobs are queued, so a third thread
  // running a job would push Peak to 3.
  ASSERT_TRUE(gate.WaitInside(2));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  EXPECT_TRUE(pool.Stop(Clock::now() + 30s));
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(gate.Peak(), 2);
  EXPECT_EQ(pool.Threads(), 0u) << "every thread joined";
}

TEST(WorkerPoolTest, ThreadsCarryThePoolsNameCutToFifteenBytes) {
  // The first name fits whole; the second is cut to "a-name-longer-t". Linux allows 16 bytes for a
  // thread name, the closing null included.
  for (const std::string name : {"turn", "a-name-longer-than-fifteen"}) {
    WorkerPool pool(name.c_str(), 1, 1);
    std::promise<std::string> seen;
    ASSERT_TRUE(pool.Submit([&] {
      char buf[32] = {};
      (void)pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen.set_value(buf);
    }));
    EXPECT_EQ(seen.get_future().get(), name.substr(0, 15));
    EXPECT_TRUE(pool.Stop(Clock::now() + 30s));
  }
}

TEST(WorkerPoolTest, JobsRunInSubmissionOrder) {
  // One thread, because with two the jobs could start in order and still append out of order.
  WorkerPool pool("test", 1, 100);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    }));
  }
  // After a true result no job is left to write, so order is read below without mu.
  ASSERT_TRUE(pool.Stop(Clock::now() + 30s));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, FullQueueRefusesAndTheRefusedJobNeverRuns) {
  WorkerPool pool("test", 1, 2);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  // Without this wait the first job could still be in the queue, taking one of its two places, and
  // a later Submit would be refused too early.
  ASSERT_TRUE(gate.WaitInside(1));  // the one thread is busy
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  std::atomic<bool> refused_ran{false};
  EXPECT_FALSE(pool.Submit([&] { refused_ran = true; })) << "a third job waits beside two";
  gate.Open();
  ASSERT_TRUE(pool.Stop(Clock::now() + 30s));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(refused_ran);
  EXPECT_EQ(pool.Threads(), 0u) << "every thread joined";
}

// Threads left without work end by themselves; the next burst starts new
// ones.
TEST(WorkerPoolTest, IdleThreadsRetire) {
  const int before = testsupport::ThreadCount();
  WorkerPool pool("test", 2, 10, 50ms);
  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitInside(2));
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(testsupport::ThreadCount(), before + 2);
  gate.Open();
  // Threads retire in their own time, so the loop polls both counts, for 30 s at most, instead of
  // sleeping for a fixed time.
  auto until = Clock::now() + 30s;
  while ((pool.Threads() > 0 || testsupport::ThreadCount() > before) && Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 0u) << "idle threads stayed";
  EXPECT_EQ(testsupport::ThreadCount(), before);

  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pool.Stop(Clock::now() + 30s));
  EXPECT_EQ(testsupport::ThreadCount(), before);
}

// Stop lets queued jobs run until its deadline and then takes no more; a job
// still running at the deadline makes it return false, and the destructor
// waits for that job.
TEST(WorkerPoolTest, StopWithDeadline) {
  // Held by pointer so that the test can destroy the pool at a chosen moment, on another thread,
  // while it watches the time.
  auto pool = std::make_unique<WorkerPool>("test", 1, 10);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(pool->Submit([&] { ++ran; }));
  ASSERT_TRUE(gate.WaitInside(1));
  EXPECT_FALSE(pool->Stop(Clock::now() + 100ms)) << "Stop reported every job ended while one was held";
  EXPECT_FALSE(pool->Submit([&] { ++ran; })) << "a stopping pool took a job";
  gate.Open();
  auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  // The job refused after Stop would have made this 2.
  EXPECT_EQ(ran, 1) << "the job queued before Stop did not run";

  WorkerPool quick("test", 2, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(quick.Submit([&] { ++ran; }));
  EXPECT_TRUE(quick.Stop(Clock::now() + 30s));
  // One from the first pool plus five from this one.
  EXPECT_EQ(ran, 6);
}

// Threads that only wait for work do not hold Stop up: with its deadline
// passed already it still joins them and reports every job ended.
TEST(WorkerPoolTest, StopAtOnceJoinsIdleThreads) {
  const int before = testsupport::ThreadCount();
  // With an idle time of one hour no thread retires during the test, so only Stop can end it.
  WorkerPool pool("test", 2, 10, 1h);
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  auto until = Clock::now() + 30s;
  while (testsupport::ThreadCount() > before + 1 && Clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(pool.Stop(Clock::now())) << "an idle thread held Stop up";
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(testsupport::ThreadCount(), before);
}

}  // namespace
}  // namespace mirn::base
