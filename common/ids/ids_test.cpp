#include "common/ids/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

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

namespace mirn::ids {
namespace {

// Two runs of a program that read the very same wall-clock time still make
// different ids: the random part is not derived from the clock. This test
// runs itself twice under a preload library that stops the wall clock; in
// those runs it only writes one id to the file the environment names.
TEST(IdsSeedTest, RunsAtTheSameInstantMakeDifferentIds) {
  if (const char* out = std::getenv("MIRN_IDS_WRITE_TO")) {
    testsupport::WriteFile(out, New());
    return;
  }
  testsupport::TempDir dir;
  std::vector<std::string> made;
  for (int run = 0; run < 2; ++run) {
    const std::string file = dir.path() + "/id" + std::to_string(run);
    testsupport::Command cmd;
    cmd.path = "/proc/self/exe";
    cmd.args = {"--gtest_filter=IdsSeedTest.RunsAtTheSameInstantMakeDifferentIds"};
    // A sanitizer runtime must come first in the list of loaded libraries;
    // the preload library goes before it, which is harmless here.
    cmd.env = {{"LD_PRELOAD", MIRN_FROZEN_CLOCK_LIB},
               {"MIRN_IDS_WRITE_TO", file},
               {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    testsupport::RunResult r = testsupport::Run(cmd, std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status.code, 0) << r.out << r.err;
    made.push_back(testsupport::ReadFile(file));
    ASSERT_EQ(made.back().size(), 26u) << made.back();
  }
  // Both runs read the stopped clock: same time part...
  const std::string frozen = Encode(1700000000000ULL, 0, 0).substr(0, 10);
  EXPECT_EQ(made[0].substr(0, 10), frozen) << "the preload library did not stop the clock";
  EXPECT_EQ(made[1].substr(0, 10), frozen);
  // ...and yet different random parts.
  EXPECT_NE(made[0].substr(10), made[1].substr(10));
}

}  // namespace
}  // namespace mirn::ids
