/*
 * Tests the turn line through its public calls: order within one session, independence between
 * sessions, and the ways a place can leave. Waits that should fail are given a short bound, so the
 * tests see a blocked turn as a false result and not as a hang.
 */
#include "cmd/mirn-acp/bridge/turn_order.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace mirn::cmd {
namespace {

using namespace std::chrono_literals;

// Each call makes a new context, so every wait gets its own 50 ms.
base::Context Soon() { return base::Context::WithTimeout(base::Context::Background(), 50ms); }

TEST(TurnOrderTest, PlacesOfOneSessionGoInTheOrderTheyJoined) {
  TurnOrder order;
  constexpr int kTurns = 16;
  std::vector<TurnOrder::Place> places;
  for (int i = 0; i < kTurns; ++i) places.push_back(order.Join("s1"));

  // Started in reverse, each waits for the ones that joined before it.
  std::mutex mu;
  std::vector<int> ran;
  // The threads refer to elements of `places` by reference, so the vector must not grow or die
  // while they run.
  std::vector<std::jthread> threads;
  for (int i = kTurns - 1; i >= 0; --i) {
    threads.emplace_back([&, i] {
      const auto bound = base::Context::WithTimeout(base::Context::Background(), 10s);
      ASSERT_TRUE(places[i].WaitFirst(bound));
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before Leave, while this turn is still first; recording after it would let the
        // next turn write its number earlier.
        ran.push_back(i);
      }
      places[i].Leave();
    });
  }
  // `ran` is read without the mutex below, which is sound only once all threads have ended.
  threads.clear();  // joins
  std::vector<int> want;
  for (int i = 0; i < kTurns; ++i) want.push_back(i);
  EXPECT_EQ(ran, want);
}

TEST(TurnOrderTest, OnlyPlacesAheadInTheSameSessionHoldATurnBack) {
  TurnOrder order;
  TurnOrder::Place first = order.Join("s1");
  TurnOrder::Place second = order.Join("s1");
  TurnOrder::Place other = order.Join("s2");
  TurnOrder::Place fresh = order.Join("");  // a new session of its own

  EXPECT_TRUE(first.WaitFirst(Soon()));
  EXPECT_TRUE(other.WaitFirst(Soon()));
  EXPECT_TRUE(fresh.WaitFirst(Soon()));
  EXPECT_FALSE(second.WaitFirst(Soon())) << "went while the place ahead was still in line";

  // A place that is dropped (its turn never ran) lets the next one go.
  { TurnOrder::Place gone = std::move(first); }
  EXPECT_TRUE(second.WaitFirst(Soon()));
}

TEST(TurnOrderTest, ACancelledWaitReturnsAndLeavingTwiceIsHarmless) {
  TurnOrder order;
  TurnOrder::Place first = order.Join("s1");
  TurnOrder::Place second = order.Join("s1");
  TurnOrder::Place third = order.Join("s1");
  const auto cancel = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] { cancel.Cancel(); });
  // False whether the cancel comes before the wait starts or during it, as `first` and `second`
  // are still in line.
  EXPECT_FALSE(third.WaitFirst(cancel));
  canceller.join();

  second.Leave();
  second.Leave();
  // The places hold numbers 1, 2 and 3. Leaving twice with 2 must leave 1 in line, so 3 is still
  // not the smallest.
  EXPECT_FALSE(third.WaitFirst(Soon())) << "a second leave let a place skip the one still ahead";
  first.Leave();
  EXPECT_TRUE(third.WaitFirst(Soon()));
}

}  // namespace
}  // namespace mirn::cmd
