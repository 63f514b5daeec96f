#include "common/ids/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace mirn::ids {
namespace {

TEST(IdsTest, EncodeLayout) {
  EXPECT_EQ(Encode(0, 0, 0), std::string(26, '0'));
  EXPECT_EQ(Encode(0xFFFFFFFFFFFFULL, 0xFFFF, ~0ULL), "7" + std::string(25, 'Z'));
  EXPECT_EQ(Encode(1, 0, 0), "0000000001" + std::string(16, '0'));
  EXPECT_EQ(Encode(0, 0, 31), std::string(25, '0') + "Z");
  EXPECT_EQ(Encode(0, 0x8000, 0), std::string(10, '0') + "G" + std::string(15, '0'));  // top random bit
  // Crockford's alphabet: no I, L, O, U.
  EXPECT_EQ(Encode(0, 0, 18), std::string(25, '0') + "J");
}

TEST(IdsTest, FirstEightCharactersStepEvery1024Milliseconds) {
  const uint64_t base = 1024ULL * 1'700'000'000ULL;
  std::string a = Encode(base, 0x1234, 0xdeadbeef);
  std::string b = Encode(base + 1023, 0xFFFF, ~0ULL);
  std::string c = Encode(base + 1024, 0, 0);
  EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
  EXPECT_NE(a.substr(0, 8), c.substr(0, 8));
  EXPECT_EQ(a.substr(0, 10), Encode(base, 0, 0).substr(0, 10)) << "the random part never reaches the time";
}

TEST(IdsTest, IdsOfOneMillisecondIncreaseStrictly) {
  std::vector<std::string> got;
  for (int i = 0; i < 20000; ++i) got.push_back(New());
  int same_ms = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 26u);
    ASSERT_LT(got[i - 1], got[i]) << "at " << i;
    if (got[i - 1].substr(0, 10) == got[i].substr(0, 10)) ++same_ms;
  }
  EXPECT_GT(same_ms, 0) << "the loop should make several ids within one millisecond";
  for (char ch : got[0]) EXPECT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(ch), std::string::npos);
}

TEST(IdsTest, ManyThreadsGetDistinctIdsSortedPerThread) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::vector<std::string>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) per[size_t(t)].push_back(New());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : per) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace mirn::ids
