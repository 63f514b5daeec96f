// mirn-acp.yaml names the command the bridge runs as the user: a file that
// another user could have written, and a FIFO in its place, are refused by
// the real binary before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kRefused = "\xE2\x9C\x97";

// The profile of a file whose command would leave a marker before it
// started the agent.
std::string MarkingProfile(const std::string& marker) {
  return "profiles:\n  test:\n    command: /bin/sh\n    args: [\"-c\", \"touch " + marker +
         "; exec python3 \\\"$0\\\"\", \"" + std::string(MIRN_TEST_SOURCE_DIR) + "/tests/agent/rough_agent.py\"]\n";
}

TEST(ConfigFile, OneOthersCouldHaveWrittenRunsNothing) {
  struct Case {
    std::string name;
    // Writes `text` as mirn-acp.yaml at `path` (perhaps through a link to
    // `elsewhere`); returns the refusal, `path` standing for the file.
    std::function<std::string(const std::string& path, const std::string& elsewhere, const std::string& text)> make;
  };
  const Case cases[] = {
      {"mode 0666",
       [](const std::string& path, const std::string&, const std::string& text) {
         WriteFile(path, text);
         chmod(path.c_str(), 0666);
         return path + " is writable by other users (mode 0666); run: chmod go-w " + path;
       }},
      {"another user's",
       [](const std::string& path, const std::string&, const std::string& text) {
         WriteFile(path, text);
         chmod(path.c_str(), 0644);
         if (chown(path.c_str(), 65534, 65534) != 0) return std::string();
         return path + " belongs to user id 65534, not to you (" + std::to_string(geteuid()) +
                "); it must be yours alone";
       }},
      {"a link to another user's",
       [](const std::string& path, const std::string& elsewhere, const std::string& text) {
         WriteFile(elsewhere, text);
         chmod(elsewhere.c_str(), 0644);
         if (chown(elsewhere.c_str(), 65534, 65534) != 0 || symlink(elsewhere.c_str(), path.c_str()) != 0) {
           return std::string();
         }
         return path + " (a link to " + elsewhere + ") belongs to user id 65534, not to you (" +
                std::to_string(geteuid()) + "); it must be yours alone";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    const std::string marker = env.dir() + "/agent-ran";
    const std::string path = env.dir() + "/mirn-acp.yaml";
    const std::string elsewhere = env.dir() + "-elsewhere.yaml";
    std::filesystem::remove(path);
    const std::string refusal = c.make(path, elsewhere, MarkingProfile(marker));
    if (refusal.empty()) {
      // Only root can give a file to another user.
      std::printf("%s: skipped, the tests do not run as root\n", c.name.c_str());
      continue;
    }
    for (const char* sub : {"serve", "new"}) {
      SCOPED_TRACE(sub);
      RunResult r = env.Run(sub, {}, 20s);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status.code, 1);
      auto failed = env.LogWith("command failed");
      ASSERT_FALSE(failed.empty()) << ReadFile(env.logPath());
      EXPECT_EQ(failed.back().value("error", ""), refusal);
    }
    EXPECT_TRUE(env.stub().Requests().empty()) << "the network was used before the refusal";
    RunResult d = env.Run("doctor", {"--agent"}, 30s);
    ASSERT_FALSE(d.timed_out);
    EXPECT_EQ(d.status.code, 1);
    EXPECT_NE(d.out.find(kRefused + " mirn-acp.yaml: " + refusal + " \xE2\x80\x94 "), std::string::npos) << d.out;
    EXPECT_FALSE(Exists(marker)) << "the file's command ran";
    std::filesystem::remove(elsewhere);
  }
}

// A FIFO in place of the file would stall a reader waiting for a writer
// that never comes: every sub-command refuses it at once.
TEST(ConfigFile, AFifoIsRefusedAtOnce) {
  BridgeEnv env;
  const std::string path = env.dir() + "/mirn-acp.yaml";
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  for (const char* sub : {"new", "serve"}) {
    SCOPED_TRACE(sub);
    RunResult r = env.Run(sub, {}, 10s);
    ASSERT_FALSE(r.timed_out) << "stalled on the FIFO";
    EXPECT_EQ(r.status.code, 1);
    auto failed = env.LogWith("command failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().value("error", ""), path + " is not a regular file");
  }
  RunResult d = env.Run("doctor", {}, 30s);
  ASSERT_FALSE(d.timed_out) << "stalled on the FIFO";
  EXPECT_NE(d.out.find(kRefused + " mirn-acp.yaml: " + path + " is not a regular file \xE2\x80\x94 "),
            std::string::npos)
      << d.out;
}

}  // namespace
}  // namespace mirn::testsupport
