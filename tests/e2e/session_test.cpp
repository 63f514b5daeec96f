// The user's session under trouble, with the real binary: another program
// rewriting the session file, an identity provider that fails, hangs, echoes
// secrets or names another issuer, and a failed command told where the user
// looks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "common/base/timestamp.hpp"
#include "common/http/http.hpp"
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
  // The provider echoes the request, refresh token included: in a body
  // padded to 900 KB, or in its error_description.
  const std::string echo = "you sent grant_type=refresh_token&refresh_token=refresh-0 " + std::string(900000, '.');
  struct Case {
    std::string name;
    json answer;
    std::string error;
  } cases[] = {
      {"body",
       {{"status", 500}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", echo}},
       "acquire bearer: oauth2: token endpoint answered 500 Internal Server Error"},
      {"error_description",
       {{"status", 400},
        {"body", {{"error", "invalid_request"}, {"error_description", "refresh_token refresh-0 is not valid"}}}},
       "acquire bearer: oauth2: token endpoint answered 400 Bad Request: \"invalid_request\" \"refresh_token "
       "[redacted] is not valid\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteConfig(RoughAgentYaml());
    env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
    c.answer["path"] = "/token";
    c.answer["repeat"] = true;
    env.stub().Script(json::array({c.answer}).dump());
    auto child = env.StartServing();
    env.SendPrompt("c1", "t1", "say hi");
    ASSERT_TRUE(env.WaitLog("publish result failed", 1, 30s)) << ReadFile(env.logPath());
    EXPECT_EQ(env.LogWith("publish result failed")[0].value("error", ""), c.error);
    EXPECT_LT(ReadFile(env.logPath()).size(), 20000u);
    Terminate(*child);
    // BridgeEnv checks the log file and both standard streams for "refresh-0".
  }
}

// An RFC 3339 expiry `secs` from now.
std::string ExpiresIn(int secs) { return base::FormatRFC3339(base::Timestamp::Now().Add(std::chrono::seconds(secs))); }

// The provider fails while the access token still works for a few seconds:
// the turn's session_started and result go out with it.
TEST(Session, WorkingTokenCarriesTheTurnWhileTheProviderFails) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  env.stub().Script(R"([{"path":"/token","status":503,"repeat":true}])");
  env.secrets().Add("access-soon");
  env.WriteSession("access-soon", "refresh-1", ExpiresIn(9));
  auto child = env.StartServing();
  env.SendPrompt("c1", "t1", "say hi");
  json result = env.WaitResult("t1", 8s);
  ASSERT_FALSE(result.is_null()) << ReadFile(env.logPath());
  EXPECT_EQ(result["payload"]["answer"], "hi");
  auto msgs = env.TurnMessages("t1");
  EXPECT_EQ(CountType(msgs, "session_started"), 1u);
  for (const auto& m : msgs) EXPECT_EQ(m.authorization, "Bearer access-soon") << m.envelope.dump();
  EXPECT_TRUE(env.LogWith("publish result failed").empty());
  EXPECT_FALSE(env.LogWith("token refresh failed").empty());
  Terminate(*child);
}

// The bridge started with a token that has no expiry; another program then
// writes an expired one whose refresh fails. Nothing goes out under the
// replaced token, and a failing provider is asked only a few times.
TEST(Session, TokensTheFileNoLongerHoldsAreNeverUsed) {
  struct Case {
    std::string name;
    std::string token_answer;
    std::string turn;  // the rough agent's script
    std::string error;
  } cases[] = {
      {"refresh refused", R"([{"path":"/token","status":400,"repeat":true,"body":{"error":"invalid_grant"}}])",
       "stream 20 20", "acquire bearer: session expired; re-authentication required"},
      {"provider down", R"([{"path":"/token","status":503,"repeat":true}])", "stream 100 100",
       "acquire bearer: oauth2: token endpoint answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteConfig(RoughAgentYaml());
    auto child = env.StartServing();
    env.stub().Script(c.token_answer);
    env.WriteSession("access-replacing", "refresh-replacing", "2020-01-01T00:00:00Z");
    env.SendPrompt("c1", "t1", c.turn);
    ASSERT_TRUE(env.WaitLog("publish result failed", 1, 40s)) << ReadFile(env.logPath());
    EXPECT_EQ(env.LogWith("publish result failed")[0].value("error", ""), c.error);
    for (const auto& m : env.Results()) {
      EXPECT_NE(m.authorization, "Bearer access-0") << "sent under the replaced token: " << m.envelope.dump();
    }
    size_t asked = env.stub().Requests("/token").size();
    std::cout << c.name << ": token requests during the turn: " << asked << "\n";
    EXPECT_LE(asked, 10u);
    Terminate(*child);
  }
}

// A provider that hangs while the token still works holds back neither the
// updates of two conversations nor their results; they share one refresh.
TEST(Session, HangingProviderHoldsBackNothingWhileTheTokenWorks) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  auto child = env.StartServing();
  env.stub().Script(R"([{"path":"/token","delay":20,"body":{"access_token":"access-late","expires_in":3600}}])");
  env.secrets().Add("access-still");
  env.WriteSession("access-still", "refresh-2", ExpiresIn(9));
  env.SendPrompt("c2", "h1", "stream 20 50");
  env.SendPrompt("c3", "h2", "stream 20 50");
  for (const char* turn : {"h1", "h2"}) {
    json r = env.WaitResult(turn, 7s);
    ASSERT_FALSE(r.is_null()) << turn << "\n" << ReadFile(env.logPath());
    auto msgs = env.TurnMessages(turn);
    EXPECT_EQ(CountType(msgs, "update"), 20u);
    for (const auto& m : msgs) EXPECT_EQ(m.authorization, "Bearer access-still");
  }
  EXPECT_EQ(env.stub().Requests("/token").size(), 1u) << "one refresh in flight for both";
  Terminate(*child);
}

// No token works any more and the refresh takes a while: the updates the
// agent streams meanwhile wait for the new token instead of being dropped.
TEST(Session, UpdatesWaitForASlowRefreshWhenNoTokenWorks) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  auto child = env.StartServing();
  env.stub().Script(R"([{"path":"/token","delay":2,"body":{"access_token":"access-slow","expires_in":3600}}])");
  env.secrets().Add("access-slow");
  env.WriteSession("access-gone", "refresh-3", "2020-01-01T00:00:00Z");
  env.SendPrompt("c1", "s1", "stream 20 10");
  json r = env.WaitResult("s1", 30s);
  ASSERT_FALSE(r.is_null()) << ReadFile(env.logPath());
  auto msgs = env.TurnMessages("s1");
  EXPECT_EQ(CountType(msgs, "update"), 20u) << ReadFile(env.logPath());
  for (const auto& m : msgs) EXPECT_EQ(m.authorization, "Bearer access-slow") << m.envelope.dump();
  Terminate(*child);
}

// A FIFO or a huge file in place of config.json stalls nothing and is refused.
TEST(Session, SessionFileThatIsNoSessionFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string problem;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"2 MiB",
       [](const std::string& p) {
         WriteFile(p, R"({"access_token":"a","pad":")" + std::string(2 << 20, 'x') + "\"}");
         chmod(p.c_str(), 0600);
       },
       " is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteConfig(RoughAgentYaml());
    const std::string good = ReadFile(env.sessionPath());
    // At start: refused at once, by new and by doctor.
    std::filesystem::remove(env.sessionPath());
    c.make(env.sessionPath());
    RunResult r = env.Run("new", {}, 15s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, 1);
    ASSERT_EQ(env.LogWith("command failed").size(), 1u);
    EXPECT_EQ(env.LogWith("command failed")[0].value("error", ""),
              "load mirn session (run `mirn login`?): " + env.sessionPath() + c.problem);
    RunResult d = env.Run("doctor", {}, 15s);
    ASSERT_FALSE(d.timed_out);
    EXPECT_NE(d.out.find("\xE2\x9C\x97 session file: " + env.sessionPath() + c.problem), std::string::npos) << d.out;

    // While serving: the tokens in memory carry on, and shutdown is prompt.
    std::filesystem::remove(env.sessionPath());
    WriteFile(env.sessionPath(), good);
    chmod(env.sessionPath().c_str(), 0600);
    auto child = env.StartServing();
    std::filesystem::remove(env.sessionPath());
    c.make(env.sessionPath());
    env.SendPrompt("c1", "t1", "say hi");
    json result = env.WaitResult("t1", 10s);
    ASSERT_FALSE(result.is_null()) << ReadFile(env.logPath());
    EXPECT_EQ(result["payload"]["answer"], "hi");
    auto warned = env.LogWith("session file unusable; keeping the last good tokens");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].value("problem", ""), env.sessionPath() + c.problem);
    child->Signal(SIGTERM);
    EXPECT_TRUE(child->Wait(10s).has_value());
  }
}

// A configuration directory that other users may write is refused before
// anything is read from the network.
TEST(Session, DirectoryOthersMayWriteIsRefused) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  ASSERT_EQ(chmod(env.dir().c_str(), 0777), 0);
  const std::string want = "session file " + env.sessionPath() + ": directory " + env.dir() +
                           " is writable by other users (mode 0777); run: chmod go-w " + env.dir();
  for (const char* sub : {"new", "serve"}) {
    SCOPED_TRACE(sub);
    RunResult r = env.Run(sub, {}, 20s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, 1);
    auto failed = env.LogWith("command failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().value("error", ""), want);
  }
  EXPECT_TRUE(env.stub().Requests().empty());
  RunResult d = env.Run("doctor", {}, 20s);
  EXPECT_NE(d.out.find("\xE2\x9C\x97 config dir: directory " + env.dir() + " is writable by other users"),
            std::string::npos)
      << d.out;
  chmod(env.dir().c_str(), 0700);
}

// Two bridges of one user (two profiles) share one session file and one
// single-use refresh token at a time: every refresh token reaches the
// provider once, and neither bridge sees a refusal.
TEST(Session, TwoBridgesShareOneRefresh) {
  BridgeEnv env;
  const std::string rough = RoughAgentYaml();
  WriteFile(env.dir() + "/mirn-acp.yaml", "profiles:\n  a:\n" + rough + "    default_cwd: " + env.workDir() +
                                              "\n    bridge_id: b1\n  b:\n" + rough +
                                              "    default_cwd: " + env.workDir() + "\n    bridge_id: b2\n");
  env.stub().Configure(R"({"single_use_refresh":true,"expires_in":12})");
  env.WriteSession("access-old", "refresh-first", "2020-01-01T00:00:00Z");
  env.bus();
  auto a = env.Start("serve", {}, "a");
  auto b = env.Start("serve", {}, "b");
  ASSERT_TRUE(env.WaitLog("mirn-acp ready", 2)) << ReadFile(env.logPath());
  // Both stream for 12 s: the token needs a refresh every few seconds.
  env.SendPrompt("c1", "t1", "stream 60 200");
  auto st = env.bus().PublishCore(
      base::Context::Background(), "mirn.acp.u1.b2.c2.input",
      json({{"message_id", "m2"}, {"turn_id", "t2"}, {"type", "prompt"}, {"payload", {{"question", "stream 60 200"}}}})
          .dump(),
      nullptr);
  ASSERT_TRUE(st);
  ASSERT_FALSE(env.WaitResult("t1", 40s).is_null()) << ReadFile(env.logPath());
  ASSERT_TRUE(env.WaitLog("turn complete", 2, 20s)) << ReadFile(env.logPath());
  std::map<std::string, int> sent;
  for (const auto& req : env.stub().Requests("/token")) {
    std::vector<std::pair<std::string, std::string>> form;
    ASSERT_TRUE(http::ParseQuery(req.body, form));
    for (const auto& [k, v] : form) {
      if (k == "refresh_token") sent[v]++;
    }
  }
  std::cout << "refreshes by two bridges in 12 s: " << sent.size() << "\n";
  EXPECT_GE(sent.size(), 2u);
  for (const auto& [token, times] : sent) EXPECT_EQ(times, 1) << token << " was sent " << times << " times";
  EXPECT_TRUE(env.LogWith("token refresh failed").empty()) << ReadFile(env.logPath());
  EXPECT_EQ(CountType(env.TurnMessages("t1"), "update"), 60u);
  Terminate(*a);
  Terminate(*b);
}

// What cannot go on the wire is refused where it enters: a user id that is
// no subject token, an access token with CR/LF (in the file or from a
// refresh); and tokens of a few seconds are not refreshed for every update.
TEST(Session, WhatCannotGoOnTheWireIsRefusedWhereItEnters) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  const std::string good = ReadFile(env.sessionPath());
  for (const std::string id : {"a.b", "*", ">", "a b", "u\t1", "u1."}) {
    SCOPED_TRACE(id);
    json s = json::parse(good);
    s["user_id"] = id;
    WriteFile(env.sessionPath(), s.dump(2));
    RunResult r = env.Run("new", {}, 15s);
    EXPECT_EQ(r.status.code, 1);
    auto failed = env.LogWith("command failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().value("error", ""),
              "mirn session's user_id " + json(id).dump() +
                  " is not a valid NATS subject token (no dots, spaces, or wildcards); run `mirn login` again");
  }
  EXPECT_TRUE(env.stub().Requests().empty()) << "refused before discovery";

  env.secrets().Add("evil");
  env.WriteSession("evil\r\nX-Injected: 1", "refresh-0");
  RunResult r = env.Run("new", {}, 15s);
  EXPECT_EQ(r.status.code, 1);
  auto failed = env.LogWith("command failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().value("error", ""),
            "load mirn session (run `mirn login`?): parse config: the access token holds control characters, which "
            "no header can carry");

  // From a refresh: refused, never saved; a later turn works.
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  env.stub().Script(R"([{"path":"/token","body":{"access_token":"evil\r\nX-Injected: 1","expires_in":3600}},
                       {"path":"/token","body":{"access_token":"evil\r\nX-Injected: 1","expires_in":3600}}])");
  auto child = env.StartServing();
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    const std::string turn = "t" + std::to_string(i);
    env.SendPrompt("c1", turn, "say hi");
    answered = !env.WaitResult(turn, 3s).is_null();
  }
  EXPECT_TRUE(answered) << ReadFile(env.logPath());
  EXPECT_EQ(ReadFile(env.sessionPath()).find("evil"), std::string::npos);
  auto refused = env.LogWith("token refresh failed");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].value("error", ""),
            "oauth2: the token endpoint's access token holds control characters, which no header can carry");

  // Tokens that live 5 s: a 3 s stream of 150 updates makes one refresh or two, not 150.
  env.stub().Reset();
  env.stub().Configure(R"({"expires_in":5})");
  env.WriteSession("access-short", "refresh-short", "2020-01-01T00:00:00Z");
  env.SendPrompt("c1", "s1", "stream 150 20");
  ASSERT_FALSE(env.WaitResult("s1", 20s).is_null()) << ReadFile(env.logPath());
  size_t asked = env.stub().Requests("/token").size();
  std::cout << "token requests for a 3 s stream with 5 s tokens: " << asked << "\n";
  EXPECT_LE(asked, 2u);
  Terminate(*child);
}

// A deeply nested inbound message is refused without building it; the
// bridge goes on serving.
TEST(Session, DeeplyNestedInboundMessageIsRefused) {
  BridgeEnv env;
  env.WriteConfig(RoughAgentYaml());
  auto child = env.StartServing();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto st = env.bus().PublishCore(
      base::Context::Background(), "mirn.acp.u1.b1.c1.input",
      R"({"message_id":"m","turn_id":"deep","type":"prompt","payload":{"question":"say no","x":)" + deep + "}}",
      nullptr);
  ASSERT_TRUE(st) << st.error().message();
  env.SendPrompt("c1", "after", "say hi");
  json r = env.WaitResult("after");
  ASSERT_FALSE(r.is_null()) << ReadFile(env.logPath());
  EXPECT_EQ(r["payload"]["answer"], "hi");
  for (const auto& m : env.TurnMessages("deep")) {
    EXPECT_FALSE(m.envelope.contains("payload")) << "the deep prompt ran: " << m.envelope.dump();
  }
  EXPECT_NE(ReadFile(env.logPath()).find("json: nesting deeper than 64 levels"), std::string::npos)
      << ReadFile(env.logPath());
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
