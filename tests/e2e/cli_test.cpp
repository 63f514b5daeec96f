// The mirn-acp binary as a user runs it: help, parse errors, the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/buildinfo/buildinfo.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn {
namespace {

using testsupport::Command;
using testsupport::RunResult;

// getline drops the line end, so "a\n" and "a" both give one line, and empty text gives none. A
// test that needs the final newline has to look at the raw text as well.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using testsupport::ModeOf;

// lstat does not follow links, so a dangling link still counts as existing. Any lstat failure
// reads as absent, whatever its cause.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Checks the shape every log line has: one JSON object, "level" then "build"
// first, "time" then "message" last.
void ExpectLogLine(const std::string& line) {
  // ordered_json keeps the members in the order of the text; plain json would sort them and make
  // the order checks below meaningless. With the false argument, bad input gives a discarded value
  // instead of an exception, and the next check rejects it.
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(j.is_object()) << line;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Four members keep the first two and the last two apart, and keep size() - 2 from wrapping
  // around.
  ASSERT_GE(keys.size(), 4u) << line;
  EXPECT_EQ(keys[0], "level") << line;
  EXPECT_EQ(keys[1], "build") << line;
  EXPECT_EQ(keys[keys.size() - 2], "time") << line;
  EXPECT_EQ(keys.back(), "message") << line;
  EXPECT_EQ(j["build"], std::string(buildinfo::Version));
  // Compares the raw bytes, since parsing hides spaces and escapes. rfind with position 0 matches
  // at the start only, so the result is 0 or npos.
  EXPECT_EQ(
      line.rfind("{\"level\":\"" + j["level"].get<std::string>() + "\",\"build\":\"" + buildinfo::Version + "\",", 0),
      0u)
      << line;
}

// Runs the binary with a private HOME and none of the caller's Mirn settings.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MIRN_ACP_BIN");
    ASSERT_NE(bin, nullptr) << "MIRN_ACP_BIN is not set";
    bin_ = bin;
    // The umask is process-wide and inherited by the binary, so it is pinned for the mode checks:
    // 022 takes nothing from 0640 or 0700, while a caller's 077 would turn 0640 into 0600.
    old_umask_ = umask(022);
  }
  void TearDown() override { umask(old_umask_); }

  // Blocks until the command ends. The pairs in `env` go after HOME, and tests rely on them
  // winning: one passes an empty HOME, another sets MIRN_CONFIG_DIR, which is also in unset_env.
  RunResult Run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    Command cmd;
    cmd.path = bin_;
    cmd.args = std::move(args);
    cmd.unset_env = {"MIRN_CONFIG_DIR", "XDG_CONFIG_HOME"};
    cmd.env = {{"HOME", home_.path()}};
    for (auto& e : env) cmd.env.push_back(e);
    RunResult r = testsupport::Run(cmd, std::chrono::seconds(30));
    // Not an ASSERT, which needs a void function; the result is returned even after a timeout.
    EXPECT_FALSE(r.timed_out) << "the command did not end";
    return r;
  }

  std::string bin_;
  // GoogleTest builds a new fixture for each test, so both directories start fresh. Keeping them
  // apart shows whether the binary chose the default under HOME or the directory it was given.
  testsupport::TempDir home_;
  testsupport::TempDir cfg_;
  mode_t old_umask_ = 0;
};

TEST_F(CliTest, NoSubCommandPrintsHelpAndCreatesNothing) {
  // The first element spells out its type, which settles the type of the list; the bare braces
  // after it have none of their own.
  for (const auto& args : {std::vector<std::string>{}, {"--config-dir", cfg_.path()}, {"--help"}}) {
    RunResult r = Run(args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_NE(r.out.find("Mirn's Agent Client Protocol bridge"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serve"), std::string::npos);
    EXPECT_NE(r.out.find("--config-dir"), std::string::npos);
    EXPECT_NE(r.out.find("(default: $MIRN_CONFIG_DIR, then " + home_.path() + "/.config/mirn)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(Exists(home_ / ".config"));
  EXPECT_FALSE(Exists(cfg_ / "logs"));
}

TEST_F(CliTest, VersionAndDoctorWithoutASetUpCreateNothing) {
  RunResult v = Run({"--version"});
  EXPECT_EQ(v.status.code, 0);
  EXPECT_EQ(v.out, std::string(buildinfo::Version) + "\n");
  EXPECT_EQ(v.err, "");

  // doctor on a directory that does not exist reports it and makes none.
  const std::string missing = cfg_ / "not-there";
  RunResult d = Run({"doctor", "--config-dir", missing});
  EXPECT_EQ(d.status.code, 1);
  // Anchored at 0, so the missing directory must be the very first thing printed; the session file
  // line may stand anywhere after it.
  EXPECT_EQ(d.out.rfind("\xE2\x9C\x97 config dir: " + missing + " does not exist", 0), 0u) << d.out;
  EXPECT_NE(d.out.find("session file: " + missing + "/config.json not found"), std::string::npos) << d.out;
  EXPECT_EQ(d.err, "") << "nothing is logged to the terminal";
  EXPECT_FALSE(Exists(missing));
}

TEST_F(CliTest, ParseErrorsGiveOneJSONLineOnStderr) {
  const std::vector<std::string> cases[] = {
      {"serve", "--bogus"},
      {"--config-dir", cfg_.path(), "serve", "--bogus"},
      {"bogus"},
      {"serve", "--config-dir"},
      {"new", "--cwd"},
      {"serve", "--cwd", "/x"},  // --cwd belongs to new only
  };
  for (const auto& args : cases) {
    RunResult r = Run(args);
    // Names the failing case by its last argument, which is enough to tell most rows apart; the
    // raw stderr is added where the line count is wrong.
    SCOPED_TRACE(args.back());
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    auto lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // SplitLines cannot tell whether the last line was ended, so this is checked on the raw text.
    ASSERT_TRUE(r.err.ends_with("\n"));
    ExpectLogLine(lines[0]);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["level"], "error");
    EXPECT_EQ(j["message"], "command failed");
    // The wording differs from case to case, so only its presence is checked.
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  // This rests on the second case, the one that passes cfg_ as the config directory.
  EXPECT_FALSE(Exists(cfg_ / "logs")) << "a parse error comes before the log file";
}

TEST_F(CliTest, LogFileIsCreatedAndAppendedTo) {
  std::string log = cfg_ / "logs/mirn-acp.log";
  // cfg_ is still empty, so serve fails, but only once the log is open: the failure has to appear
  // in the file and not on stderr.
  RunResult first = Run({"serve", "--config-dir", cfg_.path()});
  EXPECT_EQ(first.status.code, 1);
  EXPECT_EQ(first.err, "") << "after the pre-run, lines go to the log file only";
  EXPECT_EQ(ModeOf(cfg_ / "logs"), 0700u);
  EXPECT_EQ(ModeOf(log), 0640u);
  std::string after_first = testsupport::ReadFile(log);
  auto lines = SplitLines(after_first);
  ASSERT_FALSE(lines.empty());
  auto last = nlohmann::json::parse(lines.back());
  EXPECT_EQ(last["message"], "command failed");
  EXPECT_EQ(last["level"], "error");

  // Root flags before the sub-command, positional arguments after it.
  RunResult second = Run({"--config-dir", cfg_.path(), "new", "extra", "args", "--cwd", "/tmp"});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.err, "");
  std::string after_second = testsupport::ReadFile(log);
  // Without this check the prefix comparison below would also pass if the second run had logged
  // nothing.
  ASSERT_GT(after_second.size(), after_first.size());
  EXPECT_EQ(after_second.substr(0, after_first.size()), after_first) << "appended, not truncated";
  for (const std::string& line : SplitLines(after_second)) ExpectLogLine(line);
}

// A bridge restarted every few seconds before the user has signed in
// appends a line per start; several run at once (one per profile). The log
// stays within its files and their bound, and doctor tells its size.
TEST_F(CliTest, LogIsRotatedBySizeAcrossProcessesAndDoctorShowsIt) {
  const std::string log = cfg_ / "logs/mirn-acp.log";
  constexpr int kBound = 1500, kRounds = 10, kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Children are started directly because Run waits for the end. All four of a round are started
    // before the first wait, so their writes can overlap; the round is then reaped before the next
    // one starts.
    std::vector<std::unique_ptr<testsupport::Child>> runs;
    for (int i = 0; i < kAtOnce; ++i) {
      Command cmd;
      cmd.path = bin_;
      cmd.args = {"serve", "--config-dir", cfg_.path()};
      cmd.unset_env = {"MIRN_CONFIG_DIR", "XDG_CONFIG_HOME"};
      cmd.env = {{"HOME", home_.path()}, {"MIRN_ACP_LOG_MAX_BYTES", std::to_string(kBound)}};
      runs.push_back(testsupport::Child::Start(cmd));
      ASSERT_TRUE(runs.back());
    }
    for (auto& r : runs) {
      auto st = r->Wait(std::chrono::seconds(30));
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->code, 1);
    }
  }
  // A set makes the directory order irrelevant, and comparing it whole also fails on a stray fifth
  // file.
  std::set<std::string> files;
  size_t lines = 0;
  for (const auto& e : std::filesystem::directory_iterator(cfg_ / "logs")) {
    files.insert(e.path().filename());
    const std::string text = testsupport::ReadFile(e.path());
    for (const std::string& line : SplitLines(text)) {
      ExpectLogLine(line);
      ++lines;
    }
    // One line past the bound for each process that wrote at once, at most.
    EXPECT_LE(text.size(), size_t(kBound + kAtOnce * 400)) << e.path();
  }
  EXPECT_EQ(files, (std::set<std::string>{"mirn-acp.log", "mirn-acp.log.1", "mirn-acp.log.2", "mirn-acp.log.3"}));
  // There are 10 * 4 = 40 starts, so fewer than 40 lines in total means that rotation has dropped
  // some.
  EXPECT_LT(lines, size_t(kRounds * kAtOnce)) << "the oldest lines are gone";
  EXPECT_EQ(ModeOf(log), 0640u);

  Command doctor;
  doctor.path = bin_;
  doctor.args = {"doctor", "--config-dir", cfg_.path()};
  doctor.unset_env = {"MIRN_CONFIG_DIR", "XDG_CONFIG_HOME"};
  doctor.env = {{"HOME", home_.path()}, {"MIRN_ACP_LOG_MAX_BYTES", std::to_string(kBound)}};
  RunResult d = testsupport::Run(doctor, std::chrono::seconds(60));
  EXPECT_NE(d.out.find("\xE2\x9C\x93 log file: " + log + ", "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find(" older files, "), std::string::npos) << d.out;
  // The size shown comes from the bound in doctor's own environment: 1500 / 1024 = 1.46, printed
  // as 1.5 KiB.
  EXPECT_NE(d.out.find("; a new file at 1.5 KiB, 3 older kept"), std::string::npos) << d.out;
}

TEST_F(CliTest, ConfigDirFromEnvironmentAndDefault) {
  RunResult by_env = Run({"serve"}, {{"MIRN_CONFIG_DIR", cfg_.path()}});
  // Both runs fail for want of a set-up; where the log file appears is what shows the directory
  // chosen.
  EXPECT_EQ(by_env.status.code, 1);
  EXPECT_TRUE(Exists(cfg_ / "logs/mirn-acp.log"));

  RunResult by_default = Run({"serve"});
  EXPECT_EQ(by_default.status.code, 1);
  EXPECT_TRUE(Exists(home_ / ".config/mirn/logs/mirn-acp.log"));
}

TEST_F(CliTest, SubCommandErrorGoesToLogFileOnly) {
  // Two profiles and no --profile give an error whose full text is known. The file lists work
  // before home, while the message names them sorted.
  testsupport::WriteFile(cfg_ / "mirn-acp.yaml", "profiles:\n  work: {command: a}\n  home: {command: b}\n");
  RunResult r = Run({"serve", "--config-dir", cfg_.path()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  auto lines = SplitLines(testsupport::ReadFile(cfg_ / "logs/mirn-acp.log"));
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["message"], "command failed");
  EXPECT_EQ(j["error"], cfg_.path() + "/mirn-acp.yaml defines 2 profiles (home, work); choose one with --profile");
}

TEST_F(CliTest, UnopenableLogFileLeavesLinesOnStderr) {
  ASSERT_EQ(mkdir((cfg_ / "logs").c_str(), 0750), 0);
  // A directory in the log's place cannot be opened for writing even by root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir((cfg_ / "logs/mirn-acp.log").c_str(), 0750), 0);
  RunResult r = Run({"serve", "--config-dir", cfg_.path(), "--profile", "nope"});
  EXPECT_EQ(r.status.code, 1);
  auto lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ExpectLogLine(lines[0]);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["message"], "command failed");
  EXPECT_EQ(j["error"], "unknown profile \"nope\"; " + cfg_.path() + "/mirn-acp.yaml defines claude");
}

TEST_F(CliTest, PreRunErrorsGoToStderr) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  // A regular file used as the config directory makes creating anything beneath it fail with "not
  // a directory".
  testsupport::WriteFile(cfg_ / "file", "x");
  // Run has removed MIRN_CONFIG_DIR and XDG_CONFIG_HOME, so the first case reaches the XDG lookup
  // and the second falls through to HOME, where an empty value counts as undefined.
  const Case cases[] = {
      {{"serve"}, {{"XDG_CONFIG_HOME", "relative"}}, "path in $XDG_CONFIG_HOME is relative"},
      {{"new"}, {{"HOME", ""}}, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {{"serve", "--config-dir", cfg_ / "file"}, {}, "mkdir " + (cfg_ / "file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status.code, 1);
    auto lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    ExpectLogLine(lines[0]);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["message"], "command failed");
    EXPECT_EQ(j["error"], c.error);
  }
}

}  // namespace
}  // namespace mirn

namespace mirn {
namespace {

// GnuTLS, loaded with libcurl's own dependencies, asks the program whether
// to skip its set-up at load; the program must be the one that answers (its
// symbol exported), not the library's own default.
TEST(ProgramLoadTest, GnuTLSFindsTheProgramsOptOut) {
  const char* bin = std::getenv("MIRN_ACP_BIN");
  ASSERT_NE(bin, nullptr) << "MIRN_ACP_BIN is not set";
  testsupport::Command cmd;
  cmd.path = bin;
  cmd.args = {"--version"};
  // Makes glibc's dynamic loader report on stderr the files it loads and the object each symbol is
  // bound to.
  cmd.env = {{"LD_DEBUG", "files,bindings"}};
  RunResult r = testsupport::Run(cmd, std::chrono::seconds(30));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status.code, 0) << r.err;
  if (r.err.find("libgnutls.so") == std::string::npos) GTEST_SKIP() << "this build's libraries load no GnuTLS";
  const std::string name = bin;
  // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  const std::string program = name.substr(name.rfind('/') + 1);
  bool bound_to_program = false;
  for (const std::string& line : SplitLines(r.err)) {
    if (line.find("`_gnutls_global_init_skip'") == std::string::npos) continue;
    // A binding line names the asking file and then the one that answers, as in "libgnutls.so [0]
    // to mirn-acp [0]". Had the library answered itself, the program's name would be absent. Both
    // must be on one line, since other libraries may bind the same symbol.
    if (line.find("libgnutls.so") != std::string::npos && line.find(program + " [0]") != std::string::npos) {
      bound_to_program = true;
    }
  }
  EXPECT_TRUE(bound_to_program) << "GnuTLS does not see the program's _gnutls_global_init_skip";
}

}  // namespace
}  // namespace mirn
