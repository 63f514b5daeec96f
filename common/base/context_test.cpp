/*
 * These tests check how contexts end and what reason they report: by cancel, by deadline, through
 * a parent, or not at all for the background context. Several park a thread in Wait through
 * BlockedWaiter, end the context from the test thread and check the future. Waits for an expected
 * end are bounded at seconds, while the deadlines meant to pass are 20 to 50 ms.
 */
#include "common/base/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "tests/support/proc_watch.hpp"

namespace mirn::base {
namespace {

using namespace std::chrono_literals;

// Blocks on a condition that never holds until `ctx` ends; returns pred().
std::future<bool> BlockedWaiter(const Context& ctx) {
  // The lambda copies the handle, so the state outlives the caller's. A future from std::async
  // blocks in its destructor until the task finishes, so the context has to end before the test
  // can return.
  return std::async(std::launch::async, [ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    return Wait(ctx, cv, lock, [] { return false; });
  });
}

TEST(ContextTest, CancelReachesBlockedWaiter) {
  Context ctx = Context::WithCancel(Context::Background());
  auto waiter = BlockedWaiter(ctx);
  // A timeout here is the expected result: the waiter is still blocked before the cancel.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(ctx.Err().has_value());
  ctx.Cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineEndsWaiterWithDeadlineError) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto waiter = BlockedWaiter(ctx);
  // Nothing in the test calls Done first: Wait itself does so when its time limit passes, which
  // stores the deadline error.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  ctx.Cancel();  // a later cancel does not change the reason
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ParentEndsChildButNotTheOtherWay) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(parent);

  // The sibling ends first, so the parent's later cancel finds its reason already set and changes
  // nothing.
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  auto waiter = BlockedWaiter(grandchild);
  // The stop runs down the links within this call: parent ends child, and child ends grandchild,
  // with ErrCanceled copied at each step. The grandchild's own 1 h deadline plays no part.
  parent.Cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));

  // Registering a stop callback on a token already stopped runs it immediately, inside WithCancel.
  Context late = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, ChildOfExpiredParentReportsDeadline) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(parent);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // The child copied the 20 ms deadline, so its waiter times out on that copy and need not wait
  // for the parent to be marked as ended.
  ASSERT_EQ(BlockedWaiter(child).wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ShorterParentDeadlineWins) {
  Context parent = Context::WithTimeout(Context::Background(), 1s);
  Context child = Context::WithTimeout(parent, 1h);
  // The child computes a deadline about 1 h away, which is not earlier than the inherited one at 1
  // s, so the inherited value stays.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

// A deadline costs no thread: it is seen by whoever looks, waiter or not.
TEST(ContextTest, DeadlineNeedsNoThread) {
  int before = testsupport::ThreadCount();
  std::vector<Context> live;
  // Kept in the vector so that all 50 are alive when the threads are counted again.
  for (int i = 0; i < 50; ++i) live.push_back(Context::WithTimeout(Context::Background(), 1h));
  Context soon = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(soon);
  EXPECT_EQ(testsupport::ThreadCount(), before) << "contexts with a deadline started threads";
  // Nobody waits on them: Done and Err see the deadline when it has passed.
  auto until = Clock::now() + 10s;
  while (!soon.Done() && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(soon.Done());
  ASSERT_TRUE(soon.Err().has_value());
  EXPECT_TRUE(Is(*soon.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  for (const auto& c : live) EXPECT_FALSE(c.Done());
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  // The background state is shared by the whole process, so a cancel that took effect would reach
  // other tests too.
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
  Context ctx = Context::WithCancel(Context::Background());
  auto sleeper = std::async(std::launch::async, [ctx] { return Sleep(ctx, 1h); });
  // The cancel may come before or during the sleep; both give false, because a wait on a stopped
  // token returns at once.
  ctx.Cancel();
  ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
}

TEST(ContextTest, StopCallbackRunsOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<void> fired;
  std::stop_callback cb(ctx.Token(), [&] { fired.set_value(); });
  std::thread canceller([ctx] { ctx.Cancel(); });
  // EXPECT rather than ASSERT, so a failure still reaches join: destroying a joinable std::thread
  // terminates the process.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  canceller.join();
}

}  // namespace
}  // namespace mirn::base
