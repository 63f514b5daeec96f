/*
 * Exercises the JSON-lines logger by writing real log files, reading them back and parsing what
 * was written. The fixture points the process-wide output at a file in a temporary directory, so
 * its tests check key order, derived loggers, thresholds, escaping and concurrent threads on the
 * text that reached the disk. The rotation test forks instead, because the output is one static
 * per process and each child needs its own. The last two tests call the environment parser and the
 * time formatter directly and write no log.
 */
#include "common/logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::logging {
namespace {

// The build version the logger writes, as the build defines it.
constexpr const char* kBuild = MIRN_BUILD_VERSION;

// Sends the process-wide logger to a file for one test and back to stderr after.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_ / "log";
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    ASSERT_GE(fd_, 0);
    // Setup also clears the path and the rotation, so max_bytes is 0 here and the fixture's tests
    // never rename the file that Lines() reads.
    logging::Setup("info", fd_);
  }
  void TearDown() override {
    // Must come before the close: the logger keeps the bare descriptor number, and a later line
    // would otherwise go to a closed or reused one.
    logging::Setup("info", -1);
    close(fd_);
  }
  // Reads the file afresh on each call. The logger does not buffer, so a line is visible here as
  // soon as the logging call has returned.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(path_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::vector<std::string> Keys(const std::string& line) {
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the text; plain nlohmann::json sorts them,
    // which would hide a wrong order.
    auto j = nlohmann::ordered_json::parse(line);
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }

  testsupport::TempDir tmp_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LoggingTest, KeyOrderLevelBuildLoggerFieldsCallFieldsTimeMessage) {
  Logger log = L().With("conversation_id", "c1").With("turn_id", "t1");
  log.Warn("turn failed", {Str("subject", "a.b"), Int("pid", 4242), Err(base::Error("boom"))});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "build", "conversation_id", "turn_id", "subject", "pid",
                                                      "error", "time", "message"}));
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["build"], kBuild);
  EXPECT_TRUE(j["pid"].is_number_integer());
  EXPECT_EQ(j["pid"], 4242);
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["message"], "turn failed");
  // rfind with position 0 can match only at the start, so this is a prefix test on the raw bytes,
  // spacing included.
  EXPECT_EQ(lines[0].rfind(std::string("{\"level\":\"warn\",\"build\":\"") + kBuild + "\",", 0), 0u);
}

TEST_F(LoggingTest, DerivedLoggerLeavesParentUnchanged) {
  Logger base = L().With("profile", "work");
  // With appends to a copy: base keeps only its profile pair, while derived holds profile followed
  // by turn_id.
  Logger derived = base.With("turn_id", "t");
  base.Info("a");
  derived.Info("b");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "build", "profile", "time", "message"}));
  EXPECT_EQ(Keys(lines[1]), (std::vector<std::string>{"level", "build", "profile", "turn_id", "time", "message"}));
}

TEST_F(LoggingTest, ThresholdAndLevelNames) {
  L().Debug("hidden");
  L().Error("shown");
  logging::Setup("warn", fd_);
  L().Info("hidden too");
  L().Warn("warned");
  // An unknown name resets the threshold to info instead of keeping the earlier "warn", so the
  // next info line is written. Of the five calls, three leave a line.
  logging::Setup("no-such-level", fd_);
  L().Info("info again");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "error");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "warned");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], "info again");
}

TEST_F(LoggingTest, TextIsEscapedOnOneLine) {
  // The raw line breaks must become JSON escapes, or Lines() would count more than one line. The
  // byte \xff is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  L().Info("a \"quoted\"\nmessage", {Str("k\"ey", "line1\nline2\t\xff")});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["message"], "a \"quoted\"\nmessage");
  EXPECT_EQ(j["k\"ey"], "line1\nline2\t\xef\xbf\xbd");
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kPerThread = 300;
  std::string big(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger log = L().With("thread", std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) log.Info("line", {Int("i", i), Str("pad", big)});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    // With exceptions off, a torn line yields a discarded value, so the assertion can print its
    // beginning.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    int t = std::stoi(j["thread"].get<std::string>());
    // Threads may mix in any order, but each one counts i up from 0, so its next line must carry
    // the next number.
    EXPECT_EQ(j["i"], next[size_t(t)]++) << "lines of one thread stay in order";
  }
}

// Several processes, each with several threads, append to one rotated log.
TEST(LogRotationTest, ProcessesShareOneBoundedSetOfFiles) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "mirn-acp.log";
  constexpr int64_t kMax = 16384;
  // 3 * 2 * 150 = 900 lines with 100 bytes of padding each exceed 90,000 bytes, while four files
  // of 16,384 hold about 65,536. The oldest lines must therefore be dropped.
  constexpr int kKeep = 3, kProcesses = 3, kThreads = 2, kLines = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit on both paths, so it neither returns into the test runner
      // nor runs destructors of objects it shares with the parent, such as tmp. Status 2 fails the
      // parent's check below.
      if (!SetupFile("info", path, Rotation{kMax, kKeep})) _exit(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t] {
          Logger log = L().With("writer", std::to_string(p) + "/" + std::to_string(t));
          for (int i = 0; i < kLines; ++i) log.Info("line", {Int("i", i), Str("pad", std::string(100, 'x'))});
        });
      }
      for (auto& th : threads) th.join();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) files.insert(e.path().filename());
  // The exact set also shows that nothing is shifted to ".4" and that locking leaves no file
  // behind, since the lock is taken on the directory itself.
  EXPECT_EQ(files, (std::set<std::string>{"mirn-acp.log", "mirn-acp.log.1", "mirn-acp.log.2", "mirn-acp.log.3"}));
  // Each writer's lines that are left are its last ones, none missing in
  // between and none torn; no file grew far past the bound.
  std::map<std::string, std::set<int>> seen;
  size_t longest = 0;
  for (const auto& name : files) {
    const std::string text = testsupport::ReadFile(tmp / name);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << name << ": " << line;
      seen[j["writer"].get<std::string>()].insert(j["i"].get<int>());
      longest = std::max(longest, line.size() + 1);
    }
    // The size is checked before the write, so all six threads can pass the check just under the
    // bound and then add a line each. With a longest line of 250 bytes the limit would be 16384 +
    // 6 * 250 = 17884.
    EXPECT_LE(int64_t(text.size()), kMax + int64_t(kProcesses * kThreads * longest)) << name;
  }
  ASSERT_FALSE(seen.empty());
  // A writer with a line left has its later lines left too.
  for (const auto& [writer, is] : seen) {
    EXPECT_EQ(*is.rbegin(), kLines - 1) << writer;
    // The set is sorted, so first and last give the expected count: 120 to 149 must hold 149 - 120
    // + 1 = 30 numbers.
    EXPECT_EQ(int(is.size()), *is.rbegin() - *is.begin() + 1) << writer << ": a line is missing";
  }
}

TEST(LogRotationTest, BoundFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"", kDefaultLogMaxBytes}, {"0", 0}, {"2000", 2000}, {"10M", kDefaultLogMaxBytes}, {"-5", kDefaultLogMaxBytes}};
  // An empty value counts as unset. "10M" leaves text after the number and "-5" is negative, so
  // both keep the default; "0" is accepted and turns rotation off.
  for (const auto& c : cases) {
    testsupport::ScopedEnv env;
    env.Set("MIRN_ACP_LOG_MAX_BYTES", c.value);
    EXPECT_EQ(RotationFromEnvironment().max_bytes, c.want) << c.value;
    EXPECT_EQ(RotationFromEnvironment().keep, kDefaultLogKeep);
  }
}

TEST(FormatTimeTest, Table) {
  struct Case {
    timespec ts;
    long offset;
    std::string want;
  };
  // Offsets are passed in, so the results do not depend on the machine's time zone. 1700000000 is
  // 22:13:20 UTC on 14 November; 7200 seconds more carries it past midnight to 00:13:20 on the
  // 15th.
  const Case cases[] = {
      {{0, 0}, 0, "1970-01-01T00:00:00Z"},
      {{0, 500000000}, 0, "1970-01-01T00:00:00.5Z"},
      {{0, 123456789}, 0, "1970-01-01T00:00:00.123456789Z"},
      {{0, 120000}, 0, "1970-01-01T00:00:00.00012Z"},
      {{0, 1}, 0, "1970-01-01T00:00:00.000000001Z"},
      {{1700000000, 0}, 7200, "2023-11-15T00:13:20+02:00"},
      {{1700000000, 250000000}, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20.25-05:30"},
      {{1700000000, 0}, 45 * 60, "2023-11-14T22:58:20+00:45"},
      {{-62135596800, 0}, 0, "0001-01-01T00:00:00Z"},  // the zero time
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeWithOffset(c.ts, c.offset), c.want);
}

}  // namespace
}  // namespace mirn::logging
