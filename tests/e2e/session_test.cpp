// The user's session under trouble, with the real binary: another program
// rewriting the session file, an identity provider that fails, hangs, echoes
// secrets or names another issuer, and a failed command told where the user
// looks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/bridge_env.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string RoughAgentYaml() {
  return "    command: python3\n    args: [\"" + std::string(MIRN_TEST_SOURCE_DIR) + "/tests/agent/rough_agent.py\"]\n";
}

size_t CountType(const std::vector<Published>& msgs, const std::string& type) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.envelope.value("type", "") == type;
  return n;
}

TEST(Session, RefreshKeepsWhatAnotherProgramWrote) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  auto child = env.StartServing();
  // Another program rewrites the file: a new user id and backend, a member
  // of its own, and tokens that need a refresh.
  json other = json::parse(ReadFile(env.sessionPath()));
  other["brain_url"] = "http://brain-two.example";
  other["user_id"] = "u9";
  other["added_by_login"] = {{"theme", "dark"}};
  other["access_token"] = "access-other";
  other["refresh_token"] = "refresh-other";
  other["expiry"] = "2020-01-01T00:00:00Z";
  env.secrets().Add("access-other");
  env.secrets().Add("refresh-other");
  WriteFile(env.sessionPath(), other.dump(2));
  chmod(env.sessionPath().c_str(), 0600);

  env.SendPrompt("c1", "t1", "say hi");
  ASSERT_FALSE(env.WaitResult("t1").is_null()) << ReadFile(env.logPath());
  json saved = json::parse(ReadFile(env.sessionPath()));
  EXPECT_EQ(saved["user_id"], "u9");
  EXPECT_EQ(saved["brain_url"], "http://brain-two.example");
  EXPECT_EQ(saved["added_by_login"], other["added_by_login"]);
  EXPECT_NE(saved["access_token"], "access-other");
  EXPECT_TRUE(saved["refresh_token"].get<std::string>().starts_with("refresh-")) << saved.dump();
  EXPECT_NE(saved["refresh_token"], "refresh-other");
  Terminate(*child);
}

TEST(Session, ErrorBodiesOfTheProviderReachNoLogAndNoStream) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  // The provider echoes the request, refresh token included, padded to 900 KB.
  const std::string echo = "you sent grant_type=refresh_token&refresh_token=refresh-0 " + std::string(900000, '.');
  env.stub().Script(json::array({{{"path", "/token"},
                                  {"status", 500},
                                  {"repeat", true},
                                  {"headers", {{"Content-Type", "text/plain"}}},
                                  {"body", echo}}})
                        .dump());
  auto child = env.StartServing();
  env.SendPrompt("c1", "t1", "say hi");
  ASSERT_TRUE(env.WaitLog("publish result failed", 1, 30s)) << ReadFile(env.logPath());
  EXPECT_EQ(env.LogWith("publish result failed")[0].value("error", ""),
            "acquire bearer: oauth2: token endpoint answered 500 Internal Server Error");
  EXPECT_LT(ReadFile(env.logPath()).size(), 20000u);
  Terminate(*child);
  // BridgeEnv checks the log file and both standard streams for "refresh-0".
}

TEST(Session, FailingProviderIsAskedAFewTimesAndAHangingOneStallsNoStream) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  auto child = env.StartServing();
  // The provider fails while a 10-second stream needs a refresh.
  env.stub().Script(R"([{"path":"/token","status":503,"repeat":true}])");
  env.WriteSession("access-expired", "refresh-1", "2020-01-01T00:00:00Z");
  env.SendPrompt("c1", "f1", "stream 100 100");
  ASSERT_TRUE(env.WaitLog("publish result failed", 1, 40s)) << ReadFile(env.logPath());
  size_t asked = env.stub().Requests("/token").size();
  std::cout << "token requests during a 10 s turn against a failing provider: " << asked << "\n";
  EXPECT_LE(asked, 10u);
  EXPECT_GE(env.LogWith("token refresh failed").size(), 2u);
  EXPECT_EQ(CountType(env.TurnMessages("f1"), "update"), 100u) << "the stream goes on with the last good token";

  // A provider that hangs: two conversations keep streaming meanwhile.
  env.stub().Reset();
  env.stub().Script(R"([{"path":"/token","delay":12,"body":{"access_token":"access-late","expires_in":3600}}])");
  env.WriteSession("access-expired-2", "refresh-2", "2020-01-01T00:00:00Z");
  env.SendPrompt("c2", "h1", "stream 20 50");
  env.SendPrompt("c3", "h2", "stream 20 50");
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline &&
         (CountType(env.TurnMessages("h1"), "update") < 20 || CountType(env.TurnMessages("h2"), "update") < 20)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(CountType(env.TurnMessages("h1"), "update"), 20u);
  EXPECT_EQ(CountType(env.TurnMessages("h2"), "update"), 20u);
  EXPECT_LE(env.stub().Requests("/token").size(), 1u) << "one refresh in flight for both";
  // Their results wait for the refresh and carry its token.
  json r1 = env.WaitResult("h1", 30s);
  ASSERT_FALSE(r1.is_null()) << ReadFile(env.logPath());
  for (const auto& m : env.TurnMessages("h1")) {
    if (m.envelope.value("type", "") == "result") {
      EXPECT_EQ(m.authorization, "Bearer access-late");
    }
  }
  ASSERT_TRUE(env.WaitLog("token refresh succeeded"));
  Terminate(*child);
}

TEST(Session, DiscoveryNamingAnotherIssuerIsRefused) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  env.stub().Script(json::array({{{"path", "/.well-known/openid-configuration"},
                                  {"body",
                                   {{"issuer", "https://idp.elsewhere.example"},
                                    {"authorization_endpoint", env.stub().BaseURL() + "/authorize"},
                                    {"token_endpoint", env.stub().BaseURL() + "/token"}}}}})
                        .dump());
  RunResult r = env.Run("new");
  EXPECT_EQ(r.status.code, 1);
  auto failed = env.LogWith("command failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("error", ""), "oidc discovery: oidc discovery at " + env.stub().BaseURL() +
                                              " names another issuer \"https://idp.elsewhere.example\"; its "
                                              "endpoints are not used");
  EXPECT_TRUE(env.stub().Requests("/token").empty());
}

TEST(Session, SymlinkedSessionFileIsWrittenThrough) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  const std::string real = env.dir() + "/dotfiles/mirn-session.json";
  std::filesystem::create_directories(env.dir() + "/dotfiles");
  std::filesystem::rename(env.sessionPath(), real);
  std::filesystem::create_symlink("dotfiles/mirn-session.json", env.sessionPath());
  RunResult r = env.Run("new");
  ASSERT_EQ(r.status.code, 0) << ReadFile(env.logPath());
  EXPECT_TRUE(std::filesystem::is_symlink(env.sessionPath()));
  json saved = json::parse(ReadFile(real));
  EXPECT_NE(saved["access_token"], "access-old");
  EXPECT_EQ(ModeOf(real), 0600u);
}

// A failed command prints one plain line on a terminal or to the journal,
// and nothing on a plain pipe.
TEST(Session, FailureLineWhereThePersonLooks) {
  BridgeEnv env;
  std::filesystem::remove(env.sessionPath());
  const std::string bin = std::getenv("MIRN_ACP_BIN");
  const std::string args = "new --config-dir '" + env.dir() + "' --profile test";
  const std::string line =
      "mirn-acp: load mirn session (run `mirn login`?): not logged in \u2014 run: mirn login (log: " + env.logPath() +
      ")";
  auto sh = [&](const std::string& prefix) {
    Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", prefix + "exec '" + bin + "' " + args};
    cmd.unset_env = {"JOURNAL_STREAM", "MIRN_CONFIG_DIR"};
    return cmd;
  };
  Command terminal = sh("");
  terminal.path = "/usr/bin/script";
  terminal.args = {"-qec", "'" + bin + "' " + args, "/dev/null"};
  struct Case {
    std::string name;
    Command cmd;
    bool shown;
  } cases[] = {
      {"plain pipe", sh(""), false},
      {"journal on standard error", sh("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "), true},
      {"journal elsewhere", sh("JOURNAL_STREAM=1:1 "), false},
      {"terminal", terminal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = testsupport::Run(c.cmd, 20s);
    EXPECT_EQ(r.status.code, 1);
    const std::string seen = r.out + r.err;
    if (c.shown) {
      EXPECT_NE(seen.find(line), std::string::npos) << seen;
    } else {
      EXPECT_EQ(seen, "");
    }
  }
  EXPECT_EQ(env.LogWith("command failed").size(), 4u);
}

}  // namespace
}  // namespace mirn::testsupport
