/*
 * Tests the connection against real child processes, chiefly a scripted test agent that reads each
 * line of a prompt as a command and logs the requests it receives. A test starts an Agent, runs
 * turns through its Prompt, and then compares the answer, the events its sink recorded and the
 * methods in the traffic log. The tests fall into three groups: starting and signing in, sessions
 * and events, and the ways a turn or the connection can end. Log lines are read from one capture
 * shared by the whole binary, so they may stem from earlier tests too.
 */
#include "internal/agent/conn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/fixture_test.hpp"
#include "tests/support/log_capture.hpp"

namespace mirn::agent {
namespace {

using namespace testing;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The process-wide log goes to a file for the whole test binary, so tests
// can look for the connection's own lines.
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override { capture = std::make_unique<testsupport::LogCapture>(); }
  void TearDown() override { capture.reset(); }
  std::string Raw() const { return capture->Raw(); }

  std::unique_ptr<testsupport::LogCapture> capture;
};
// Registered while globals are initialised, hence before the tests run. GoogleTest owns the object
// and deletes it, so kLog must not be deleted here; the cast recovers the type behind the returned
// Environment pointer.
auto* const kLog = static_cast<LogToFile*>(::testing::AddGlobalTestEnvironment(new LogToFile));

// Bundles one connected agent with everything it needs. Members are destroyed in reverse order, so
// the connection goes before the sink and the observer it reports to, and the directory goes last;
// keep that order when adding members.
struct Agent {
  testsupport::TempDir dir;
  std::string log = dir / "traffic.jsonl";
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  RecordingObserver observer{journal};  // outlives the connection
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(journal);
  std::shared_ptr<Conn> conn;

  explicit Agent(std::vector<std::string> env = {}, bool with_default_cwd = true) {
    // The 30 seconds cover the handshake; the context ends with this constructor while the
    // connection lives on.
    Bounded b(30s);
    auto c = Dial(b.ctx, AgentConfig(log, std::move(env), with_default_cwd ? dir / "work" : ""), &observer);
    // Fatal assertions need a function that can return, which a constructor does not offer. The
    // failure is recorded and conn stays null, which is why the tests begin by asserting a.conn.
    if (!c) ADD_FAILURE() << c.error().message();
    if (c) conn = *c;
  }
  ~Agent() {
    // Tests that closed the connection themselves reach this too; the second Close returns at
    // once.
    if (conn) conn->Close();
  }
  // One turn; its events go to `to`, or to `sink` when that is null.
  base::Result<PromptResult> Prompt(const std::string& question, const std::string& session = "",
                                    const std::string& cwd = "", const std::string& turn = "turn-1",
                                    const base::Context& cancel = base::Context::Background(),
                                    std::shared_ptr<RecordingSink> to = nullptr) {
    Bounded b(60s);
    // The payload is a local copy because Conn::Prompt empties the question it is given.
    acp::PromptPayload p{question, session, cwd};
    return conn->Prompt(b.ctx, cancel, turn, p, to ? to : sink);
  }
  std::vector<std::string> Methods() { return AgentMethods(log); }
};

// Pins the exact initialize request, so a change to the announced capabilities shows up here.
// Parsed JSON is compared, which makes the order of keys irrelevant.
TEST(DialTest, HandshakeSendsExactCapabilitiesAndLogsConnected) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto traffic = AgentTraffic(a.log);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0]["method"], "initialize");
  EXPECT_EQ(traffic[0]["params"], json::parse(R"({"protocolVersion":1,"clientCapabilities":{
      "fs":{"readTextFile":true,"writeTextFile":true},"terminal":false}})"));
  EXPECT_FALSE(a.conn->IsDone());
  std::string log = kLog->Raw();
  // This fragment is matched as text, so it also depends on the order in which the log fields are
  // written; the two auth methods are those the test agent offers by default.
  EXPECT_THAT(log, HasSubstr(R"("command":"node","protocol_version":1,"auth_methods":2,)"));
  EXPECT_THAT(log, HasSubstr(R"("message":"acp: agent connected")"));
}

// Runs Dial through its failures and compares the full message, since that is what a user gets to
// read. The last check covers all cases together: each failed dial must have reaped its own child.
TEST(DialTest, Failures) {
  struct Case {
    std::string name;
    Config cfg;
    base::Clock::duration limit;
    std::string want;
    bool ended_before = false;  // the context given to Dial has already ended
  };
  // The five values fill Command, Args, Env, DefaultCwd and AuthMethod in that order; the time
  // limits keep their defaults. A field inserted before them in Config would shift these.
  Config missing{"no-such-agent-xyz", {}, {}, "", ""};
  Config exits{"true", {}, {}, "", ""};
  Config silent = AgentConfig("", {"ACP_TEST_NO_INIT=1"});
  Config silent_bounded = silent;
  // Far below the 30 seconds of its context, so the case can fail through the handshake bound
  // alone, and its message differs from that of an ended context.
  silent_bounded.Handshake = 300ms;
  std::vector<Case> cases = {
      {"missing command", missing, 30s, "start agent \"no-such-agent-xyz\": executable file not found in $PATH"},
      {"exits before answering", exits, 30s, "acp initialize: agent connection closed"},
      {"initialize refused", AgentConfig("", {"ACP_TEST_FAIL_INIT=1"}), 30s, "acp initialize: init refused"},
      {"initialize never answered, the caller's context ends", silent, 1500ms,
       "acp initialize: context deadline exceeded"},
      {"initialize never answered, the handshake bound ends", silent_bounded, 30s,
       "acp initialize: the agent did not complete the handshake within 300 ms"},
      {"the caller's context ended already", silent, 30s, "acp initialize: context canceled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bounded b(c.limit);
    // Ends the context before Dial sees it, which gives "context canceled" where a limit that ran
    // out gives "context deadline exceeded".
    if (c.ended_before) b.ctx.Cancel();
    auto conn = Dial(b.ctx, c.cfg, nullptr);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
  }
  // No child is left behind by any of them.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means the process has no child at all, running or waiting to be reaped; a child still
  // running would make waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST(DialTest, ProfileEnvOverridesInheritedVariable) {
  ::setenv("MIRN_AGENT_TEST_VAR", "inherited", 1);
  // The same name is set in the test process and in the profile, so the answer tells which one the
  // child received. Asking for HOME as well shows that the rest of the environment is still
  // inherited.
  Agent a({"MIRN_AGENT_TEST_VAR=profile"});
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt("env MIRN_AGENT_TEST_VAR\nenv HOME");
  ASSERT_TRUE(r) << r.error().message();
  // The two script lines answer without a separator, so the expected text is simply one after the
  // other.
  EXPECT_EQ(r->Answer, std::string("env:profile") + "env:" + std::getenv("HOME"));
}

// Sign-in after initialize: the profile's method, the automatic choice from
// the environment, and the errors a user sees when neither works.
TEST(DialTest, SignIn) {
  // Three methods: "login" names no variable, while the other two name one each. Setting one
  // variable therefore leaves a single candidate for the automatic choice, and setting both leaves
  // none. The two unsetenv calls keep the machine's own environment out of it.
  const std::string offer =
      R"(ACP_TEST_AUTH_METHODS=[{"id":"login","name":"Login"},)"
      R"({"type":"env_var","id":"key","name":"Key","vars":[{"name":"MIRN_TEST_AGENT_KEY"}]},)"
      R"({"type":"env_var","id":"other-key","name":"Other","vars":[{"name":"MIRN_TEST_OTHER_KEY"}]}])";
  const std::string secret = "sk-test-7f3a9c";
  ::unsetenv("MIRN_TEST_AGENT_KEY");
  ::unsetenv("MIRN_TEST_OTHER_KEY");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string auth_method;
    std::string dial_error;     // "" when Dial succeeds
    std::string authenticated;  // the methodId sent, "" for none
    std::string session_error;  // "" when session/new succeeds
  };
  // With no sign-in done, Dial still succeeds and the refusal comes from session/new, so the hint
  // about auth_method has to be added there, with the offered ids in the agent's order.
  const std::string wants_sign_in =
      "acp session/new: Authentication required; the agent wants sign-in: set auth_method in the profile to one of "
      "login, key, other-key (and the key that method reads in the profile's env)";
  std::vector<Case> cases = {
      {"profile names an offered method", {}, "login", "", "login", ""},
      {"profile names a method not offered",
       {},
       "api-key",
       R"(acp authenticate: auth_method "api-key" is not offered by the agent; it offers: login, key, other-key)",
       "",
       ""},
      {"the one method whose variable is set", {"MIRN_TEST_AGENT_KEY=" + secret}, "", "", "key", ""},
      {"two methods ready: no choice, the session asks for sign-in",
       {"MIRN_TEST_AGENT_KEY=" + secret, "MIRN_TEST_OTHER_KEY=" + secret},
       "",
       "",
       "",
       wants_sign_in},
      {"nothing set and nothing named", {}, "", "", "", wants_sign_in},
      {"the agent refuses the sign-in",
       {"ACP_TEST_FAIL_AUTH=1"},
       "login",
       R"(acp authenticate "login": sign-in refused)",
       "login",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string log = dir / "traffic.jsonl";
    std::vector<std::string> env = c.env;
    env.push_back(offer);
    // Makes the agent refuse sessions until it has been signed in to, so a successful prompt
    // proves that authenticate took effect.
    env.push_back("ACP_TEST_REQUIRE_AUTH=1");
    Config cfg = AgentConfig(log, env, dir / "work");
    cfg.AuthMethod = c.auth_method;
    Bounded b(30s);
    auto conn = Dial(b.ctx, cfg, nullptr);
    std::vector<std::string> auth_sent;
    // Gathered before the outcome of Dial is examined, because the traffic matters for failed
    // dials too: a method that is not offered must not be sent, while a refused one must have
    // been.
    for (const auto& m : AgentTraffic(log)) {
      if (m["method"] == "authenticate") auth_sent.push_back(m["params"].dump());
    }
    if (c.authenticated.empty()) {
      EXPECT_THAT(auth_sent, ElementsAre());
    } else {
      EXPECT_THAT(auth_sent, ElementsAre(json{{"methodId", c.authenticated}}.dump()));
    }
    if (!c.dial_error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.dial_error);
      // A failed Dial returned no connection, so there is nothing to prompt or close in this case.
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    acp::PromptPayload p{"say hi", "", ""};
    auto r = (*conn)->Prompt(b.ctx, base::Context::Background(), "t1", p, std::make_shared<RecordingSink>());
    if (c.session_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Answer, "hi");
      EXPECT_THAT(AgentMethods(log), ElementsAre("initialize", "authenticate", "session/new", "session/prompt"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.session_error);
    }
    (*conn)->Close();
  }
  // No child is left behind, and the key never reached the log.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  std::string log = kLog->Raw();
  EXPECT_THAT(log, HasSubstr(R"("message":"acp: signed in")"));
  EXPECT_THAT(log, HasSubstr(R"("auth_method":"key","chosen_by":"environment")"));
  EXPECT_THAT(log, HasSubstr(R"("auth_methods":3,"auth_method_ids":"login, key, other-key")"));
  // The log covers all the cases above, including those that passed the key to the child, so one
  // search at the end is enough.
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// The context given to Dial bounds the handshake only: the connection
// outlives it, and only Close (or the agent) ends it.
TEST(DialTest, DialContextBoundsOnlyTheHandshake) {
  testsupport::TempDir dir;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto conn = Dial(ctx, AgentConfig("", {}, dir / "work"), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  // The connection is already up, so ending the context it was dialled with must change nothing:
  // the next prompt still gets its answer.
  ctx.Cancel();
  EXPECT_FALSE((*conn)->IsDone());
  Bounded b(60s);
  acp::PromptPayload p{"say still here", "", ""};
  auto r = (*conn)->Prompt(b.ctx, base::Context::Background(), "t1", p, std::make_shared<RecordingSink>());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Answer, "still here");
  (*conn)->Close();
  EXPECT_TRUE((*conn)->IsDone());
}

TEST(ConnTest, SessionChoicePathsAndTheirTraffic) {
  Agent a;
  ASSERT_TRUE(a.conn);
  // Three levels that do not exist yet, so making the last one requires its parents to be made as
  // well.
  std::string deep = a.dir / "missing/parents/work";

  // First prompt: a new session in a directory that is created first.
  auto first = a.Prompt("cwd", "", deep);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Cwd, deep);
  EXPECT_EQ(first->Answer, "cwd:" + deep);
  EXPECT_EQ(first->StopReason, "end_turn");
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/new", "session/prompt"));

  // Same session again: only the prompt, and the remembered directory wins.
  auto again = a.Prompt("say hi", first->SessionID, a.dir / "elsewhere");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->SessionID, first->SessionID);
  // The second prompt asked for "elsewhere" but the session was opened in the first directory, and
  // that one is reported. The traffic below has no session/load, since the id was already known to
  // the connection.
  EXPECT_EQ(again->Cwd, deep);
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/new", "session/prompt", "session/prompt"));

  // Close sends session/close for the session and reaps the child.
  int pid = a.conn->Pid();
  a.conn->Close();
  EXPECT_THAT(a.Methods(),
              ElementsAre("initialize", "session/new", "session/prompt", "session/prompt", "session/close"));
  EXPECT_EQ(AgentTraffic(a.log).back()["params"], json({{"sessionId", first->SessionID}}));
  // Signal 0 sends nothing and just asks whether the process exists. A child that had ended
  // without being reaped would still count as existing, so -1 shows the reaping too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(a.conn->IsDone());
}

// An id this connection has not seen is loaded, not created: Created is false, the id is kept, and
// the load carries the directory from the prompt.
TEST(ConnTest, UnknownSessionIsLoaded) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt("cwd", "old-session", a.dir / "w");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Created);
  EXPECT_EQ(r->SessionID, "old-session");
  EXPECT_EQ(r->Answer, "cwd:" + a.dir / "w");
  auto traffic = AgentTraffic(a.log);
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/load", "session/prompt"));
  EXPECT_EQ(traffic[1]["params"],
            json({{"sessionId", "old-session"}, {"cwd", a.dir / "w"}, {"mcpServers", json::array()}}));
}

// A refused load must not fail the turn. The agent sees load and then new, and the result tells
// the caller that the session is a different one.
TEST(ConnTest, FailedLoadStartsNewSession) {
  Agent a({"ACP_TEST_FAIL_LOAD=1"});
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt("say x", "old-session");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Created);
  EXPECT_NE(r->SessionID, "old-session");
  // The prompt named no directory, so the default from the profile applies, to the load and to the
  // new session alike.
  EXPECT_EQ(r->Cwd, a.dir / "work");
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/load", "session/new", "session/prompt"));
  // The old id is the last field before the time, as the warning about the failed load writes it.
  EXPECT_THAT(kLog->Raw(), HasSubstr(R"("acp_session":"old-session","time")"));
}

// Covers both ways into the same error. Without an id it comes before anything is sent; with an id
// the load goes out first, is refused, and the fallback then finds no directory.
TEST(ConnTest, NoWorkingDirectory) {
  const std::string want = "no working directory: set default_cwd or bind one to the conversation";
  Agent a({"ACP_TEST_FAIL_LOAD=1"}, /*with_default_cwd=*/false);
  ASSERT_TRUE(a.conn);
  auto fresh = a.Prompt("say x");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), want);
  EXPECT_THAT(a.Methods(), ElementsAre("initialize"));

  auto named = a.Prompt("say x", "old-session");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), want);
  auto traffic = AgentTraffic(a.log);
  // Two requests, initialize and session/load: the fallback stopped before session/new. The load
  // itself carries an empty cwd.
  ASSERT_EQ(traffic.size(), 2u);
  EXPECT_EQ(traffic[1]["params"]["cwd"], "");
}

TEST(ConnTest, WorkingDirectoryThatCannotBeMade) {
  Agent a;
  ASSERT_TRUE(a.conn);
  // A plain file stands where a parent directory is needed, so making "file/sub" fails whatever
  // rights the tests run with.
  testsupport::WriteFile(a.dir / "file", "x");
  auto r = a.Prompt("say x", "", a.dir / "file/sub");
  ASSERT_FALSE(r);
  // The directory is named once: the message is built from the cause alone, without the text the
  // failed mkdir puts in front of it.
  EXPECT_EQ(r.error().message(), "working directory " + a.dir / "file/sub" + ": not a directory");
}

TEST(ConnTest, StreamedAnswerIsChunksInOrder) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt("stream 300");
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  std::vector<std::string> want_chunks;
  // Builds "c0,", "c1," up to "c299,": numbered pieces reveal a lost, doubled or swapped chunk,
  // which equal ones would not.
  for (int i = 0; i < 300; ++i) {
    want_chunks.push_back("c" + std::to_string(i) + ",");
    want += want_chunks.back();
  }
  EXPECT_EQ(r->Answer, want);
  EXPECT_EQ(a.sink->Chunks(), want_chunks);
  // Exactly as many events as chunks, so the turn produced no other kind of event.
  EXPECT_EQ(a.sink->Events().size(), 300u);
  // A turn without chunks answers empty, and its events go to its own sink.
  auto quiet_sink = std::make_shared<RecordingSink>();
  auto quiet = a.Prompt("tool_call", r->SessionID, "", "turn-2", base::Context::Background(), quiet_sink);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->Answer, "");
  ASSERT_EQ(quiet_sink->Events().size(), 1u);
  EXPECT_EQ(quiet_sink->Events()[0].update.Kind, "tool_start");
  // Still 300 after the second turn on the same session: its event went to the sink given for that
  // turn, not to the one used before.
  EXPECT_EQ(a.sink->Events().size(), 300u);
}

// Turns running at once on two sessions: each sink gets its own turn's
// events only, and each answer holds its own text only.
TEST(ConnTest, EachTurnsEventsGoToItsOwnSink) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto run = [&](std::string turn, std::shared_ptr<RecordingSink> sink) {
    // Each turn needs its own thread, because Prompt blocks until the agent has answered. The name
    // and the sink are captured by value, since run returns before the turn is over.
    return std::async(std::launch::async, [&a, turn, sink] {
      return a.Prompt("stream 200", "", "", turn, base::Context::Background(), sink);
    });
  };
  auto r1 = run("turn-1", first);
  auto r2 = run("turn-2", second);
  auto one = r1.get();
  auto two = r2.get();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(two) << two.error().message();
  // Neither prompt names a session, so each gets a new one; on a shared session one of the two
  // would have been refused.
  EXPECT_NE(one->SessionID, two->SessionID);
  std::vector<std::string> want;
  std::string want_text;
  for (int i = 0; i < 200; ++i) {
    want.push_back("c" + std::to_string(i) + ",");
    want_text += want.back();
  }
  // Both turns stream the same text, so a chunk that strayed to the other sink would make one list
  // too long and the other too short.
  EXPECT_EQ(first->Chunks(), want);
  EXPECT_EQ(second->Chunks(), want);
  EXPECT_EQ(one->Answer, want_text);
  EXPECT_EQ(two->Answer, want_text);
  EXPECT_TRUE(a.sink->Events().empty());
}

// The observer hears of each block read before the events it carries, and
// of the pause after the last of them: whatever batches events need hold
// nothing past an Idle.
TEST(ConnTest, ObserverHearsBlocksBeforeTheirEventsAndIdleAfter) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt("stream 300");
  ASSERT_TRUE(r) << r.error().message();
  // The pause can be reported after Prompt has returned, so the test waits for it to become the
  // last entry before reading the journal.
  ASSERT_TRUE(Eventually([&] {
    auto e = a.journal->Entries();
    return !e.empty() && e.back() == "idle";
  }));
  // Set by a block and cleared by an idle, so a chunk that arrives while it is false was handed
  // out after a pause had been announced without a new read.
  bool block_seen = false;  // since the last idle
  int chunks = 0;
  for (const auto& entry : a.journal->Entries()) {
    if (entry == "block") block_seen = true;
    if (entry == "idle") block_seen = false;
    if (entry.starts_with("chunk")) {
      ++chunks;
      EXPECT_TRUE(block_seen) << "a chunk handed out with no block read since the last idle";
    }
  }
  EXPECT_EQ(chunks, 300);
  // How many reads the 300 chunks take depends on timing and buffering, so only a minimum can be
  // asked for.
  EXPECT_GE(a.observer.blocks, 1);
  EXPECT_GE(a.observer.idles, 1);
}

// Fifteen script lines lead to seven events. Empty and image chunks, tool updates in progress or
// without a status, thoughts, plans, user chunks and mode changes leave nothing in the sink, and
// the answer holds just the two said texts.
TEST(ConnTest, TranslationTable) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto r = a.Prompt(
      "say a\nempty_chunk\nimage_chunk\ntool_call\ntool_update in_progress\ntool_update none\n"
      "tool_update failed\ntool_update completed Done it\nusage\nusage 0.25\nthought\nplan\nuser_chunk\nmode\nsay b");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Answer, "ab");
  std::vector<std::string> got;
  for (const auto& e : a.sink->Events()) {
    ASSERT_NE(e.type, "permission_request");
    // Updates are compared in their JSON form, so a field that should have stayed empty shows up
    // as a difference as well.
    got.push_back(e.type == "chunk" ? "chunk:" + e.text : acp::ToJSON(e.update));
  }
  // Kind, tool call id, title, tool kind, status, text, context used and size, cost.
  auto enc = [](std::string kind, std::string tool, std::string title, std::string tool_kind, std::string status,
                std::string text, int64_t used = 0, int64_t size = 0, double cost = 0) {
    acp::UpdatePayload u;
    u.Kind = kind, u.ToolCallID = tool, u.Title = title, u.ToolKind = tool_kind, u.Status = status, u.Text = text;
    u.ContextUsed = used, u.ContextSize = size, u.CostUSD = cost;
    return acp::ToJSON(u);
  };
  // The finished tool call takes its title from the update, "Done it", while the failed one has
  // none. The second usage entry repeats the counts and adds the cost of 0.25.
  EXPECT_THAT(got, ElementsAre("chunk:a", enc("tool_start", "t1", "Read file", "read", "", ""),
                               enc("tool_end", "t1", "", "", "failed", ""),
                               enc("tool_end", "t1", "Done it", "", "completed", ""),
                               enc("usage", "", "", "", "", "", 1200, 200000),
                               enc("usage", "", "", "", "", "", 1200, 200000, 0.25), "chunk:b"));
}

TEST(ConnTest, AgentRequestsForFilesAndTerminals) {
  Agent a;
  ASSERT_TRUE(a.conn);
  std::string f = a.dir / "f.txt";
  testsupport::WriteFile(f, "one\ntwo\nthree\nfour\n");
  std::string longer = a.dir / "long.txt";
  // Longer than the five characters written over it later, so a write that failed to truncate
  // would leave a visible rest behind "short".
  testsupport::WriteFile(longer, "a much longer old content\n");
  struct Case {
    std::string script;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"read " + f, R"(read:"one\ntwo\nthree\nfour\n")"},
      {"read " + f + " 2 2", R"(read:"two\nthree\n")"},
      {"read " + f + " 3", R"(read:"three\nfour\n")"},
      {"read " + f + " 1 1", R"(read:"one\n")"},
      {"read " + f + " 9 5", R"(read:"")"},
      {"read " + a.dir.path() + "/absent",
       R"(read-error:{"code":-32603,"message":"Internal error","data":{"error":"read )" + a.dir.path() +
           R"(/absent: no such file or directory"}})"},
      {"write " + longer + " short", "write:ok"},
      {"write " + a.dir.path() + "/nodir/x.txt hello",
       R"(write-error:{"code":-32603,"message":"Internal error","data":{"error":"write )" + a.dir.path() +
           R"(/nodir/x.txt: no such file or directory"}})"},
      {"terminal",
       R"(terminal-error:{"code":-32603,"message":"Internal error","data":{"error":"mirn-acp does not advertise the terminal capability"}})"},
      {"ext", R"(ext-error:{"code":-32601,"message":"Method not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = a.Prompt(c.script);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Answer, c.answer);
  }
  EXPECT_EQ(testsupport::ReadFile(longer), "short");
  // A write into a missing directory is an error and leaves no directory behind; creating parents
  // is something the connection does for working directories.
  EXPECT_FALSE(std::filesystem::exists(a.dir / "nodir"));
}

// Answers each permission request as `answer` says.
struct PermissionCase {
  std::string name;
  std::function<void(Conn&, const acp::PermissionRequestPayload&)> answer;
  std::string want;
};

TEST(ConnTest, PermissionOutcomes) {
  Agent a;
  ASSERT_TRUE(a.conn);
  Conn* conn = a.conn.get();
  // Builds an answerer that tries three times: under a wrong turn id, correctly, and once more.
  // The wrong turn must not use the question up, while the correct attempt must, even when its
  // option was not offered.
  auto resolve = [](std::string option, bool cancelled, PermissionAnswer want = PermissionAnswer::Delivered) {
    return [option, cancelled, want](Conn& c, const acp::PermissionRequestPayload& p) {
      EXPECT_EQ(c.ResolvePermission("another-turn", {p.PermissionID, option, cancelled}), PermissionAnswer::Unknown)
          << "an answer naming another turn is refused";
      EXPECT_EQ(c.ResolvePermission("turn-1", {p.PermissionID, option, cancelled}), want);
      EXPECT_EQ(c.ResolvePermission("turn-1", {p.PermissionID, "deny", false}), PermissionAnswer::Unknown)
          << "a second answer is refused";
    };
  };
  // An answer marked cancelled stays cancelled although it names a valid option. An empty or
  // unknown option also reaches the agent as cancelled, so it is not left waiting.
  std::vector<PermissionCase> cases = {
      {"selected", resolve("allow", false), "permission:selected:allow"},
      {"cancelled with option", resolve("allow", true), "permission:cancelled"},
      {"no option", resolve("", false), "permission:cancelled"},
      {"option not offered", resolve("whatever", false, PermissionAnswer::NotOffered), "permission:cancelled"},
  };
  std::vector<acp::PermissionRequestPayload> asked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    // The callback waits for the answering thread to finish, so ResolvePermission has to work
    // while the sink is still being handed the question; a lock held across that call would hang
    // here.
    sink->on_event = [&, c](const Event& e) {
      if (e.type != "permission_request") return;
      asked.push_back(e.question);
      // Answer from another thread, as the bus would.
      std::thread([conn, c, p = e.question] { c.answer(*conn, p); }).join();
    };
    auto r = a.Prompt("permission", "", "", "turn-1", base::Context::Background(), sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Answer, c.want);
  }
  // Finished ids are no longer valid.
  ASSERT_EQ(asked.size(), cases.size());
  // The turn id is right and the option was offered, but the question belongs to a finished turn,
  // so its id no longer matches anything.
  EXPECT_EQ(conn->ResolvePermission("turn-1", {asked[0].PermissionID, "allow", false}), PermissionAnswer::Unknown);

  // The question put to the user, built from the agent's request.
  const auto& req = asked[0];
  EXPECT_EQ(req.PermissionID.size(), 26u);
  EXPECT_EQ(req.ToolCallID, "t9");
  EXPECT_EQ(req.Title, "Edit files");
  EXPECT_EQ(req.ToolKind, "edit");
  // RawInput is JSON carried as text; parsing both sides ignores spacing and key order.
  EXPECT_EQ(json::parse(req.RawInput), json::parse(R"({"file":"a.txt","n":2})"));
  EXPECT_THAT(req.Locations, ElementsAre("/w/a.txt", "/w/b.txt"));
  ASSERT_EQ(req.Diffs.size(), 2u);
  EXPECT_EQ(acp::ToJSON(req.Diffs[0]), acp::ToJSON(acp::FileDiff{"/w/a.txt", "old", "new"}));
  EXPECT_EQ(acp::ToJSON(req.Diffs[1]), acp::ToJSON(acp::FileDiff{"/w/b.txt", "", "fresh"}));
  ASSERT_EQ(req.Options.size(), 2u);
  EXPECT_EQ(acp::ToJSON(req.Options[1]), acp::ToJSON(acp::PermissionOption{"deny", "Deny", "reject_once"}));
}

TEST(ConnTest, PermissionWithoutTitleAndWhenPublishingFails) {
  Agent a;
  ASSERT_TRUE(a.conn);
  // Makes the sink fail when it is handed a question, as if the user could not be reached. The
  // agent must then get "cancelled" instead of waiting, and the turn itself goes on to its normal
  // end.
  a.sink->fail_questions = true;
  auto r = a.Prompt("permission_bare");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Answer, "permission:cancelled");
  auto events = a.sink->Events();
  ASSERT_EQ(events.size(), 2u);  // the question, then the answer chunk
  EXPECT_EQ(events[0].type, "permission_request");
  const auto& req = events[0].question;
  EXPECT_EQ(req.ToolCallID, "t10");
  EXPECT_EQ(req.Title, "");
  EXPECT_EQ(req.ToolKind, "");
  EXPECT_TRUE(req.Diffs.empty());
  EXPECT_EQ(events[1].text, "permission:cancelled");
  EXPECT_THAT(kLog->Raw(), HasSubstr(R"("error":"bus down","turn_id":"turn-1","time")"));
}

TEST(ConnTest, CancelEndsSlowTurn) {
  Agent a;
  ASSERT_TRUE(a.conn);
  // A turn whose cancel ended before it reached the agent never starts:
  // not even its session is set up.
  base::Context ended = base::Context::WithCancel(base::Context::Background());
  // Ended before Prompt is called, so the turn returns ahead of the session set-up: the session id
  // is empty and the agent has seen nothing but initialize.
  ended.Cancel();
  auto early = a.Prompt("say never", "", "", "turn-0", ended);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->StopReason, "cancelled");
  EXPECT_EQ(early->Answer, "");
  EXPECT_EQ(early->SessionID, "");
  EXPECT_TRUE(a.sink->Events().empty());
  EXPECT_THAT(a.Methods(), ElementsAre("initialize"));

  // A running turn: the agent is asked to stop it, and its own answer is
  // awaited and returned.
  auto first = a.Prompt("say x");
  ASSERT_TRUE(first) << first.error().message();
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  // Cancels from within the event, when the agent is known to have begun the turn. The context is
  // captured by value, and the copy ends the same context that the turn watches.
  a.sink->on_event = [cancel](const Event& e) {
    if (e.type == "chunk" && e.text == "started") cancel.Cancel();
  };
  auto r = a.Prompt("say started\nslow", first->SessionID, "", "turn-1", cancel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StopReason, "cancelled");
  EXPECT_EQ(r->Answer, "started");
  EXPECT_THAT(a.Methods(),
              ElementsAre("initialize", "session/new", "session/prompt", "session/prompt", "session/cancel"));
  // The request to stop names the session, since that is how the agent knows which turn is meant.
  EXPECT_EQ(AgentTraffic(a.log).back()["params"], json({{"sessionId", first->SessionID}}));
}

// A second turn on a session that runs one is refused at once and never
// reaches the agent (the bridge keeps a session's turns in line); the
// running turn goes on.
TEST(ConnTest, SecondTurnOnABusySessionIsRefused) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto first = a.Prompt("say x");
  ASSERT_TRUE(first) << first.error().message();
  const std::string sid = first->SessionID;

  base::Context running_cancel = base::Context::WithCancel(base::Context::Background());
  auto running_sink = std::make_shared<RecordingSink>();
  std::promise<void> started;
  running_sink->on_event = [&started](const Event& e) {
    // A promise can be set just once, so the callback has to pick out the one chunk the script
    // sends with this text.
    if (e.type == "chunk" && e.text == "started") started.set_value();
  };
  auto running = std::async(std::launch::async, [&] {
    return a.Prompt("say started\nslow", sid, "", "turn-a", running_cancel, running_sink);
  });
  // The second turn may start only when the first has certainly begun; otherwise either could find
  // the session free.
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  auto second_sink = std::make_shared<RecordingSink>();
  auto second = a.Prompt("say b", sid, "", "turn-b", base::Context::Background(), second_sink);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "acp prompt: agent session " + sid + " runs another turn");
  EXPECT_TRUE(second_sink->Events().empty());
  // A wait of zero seconds only asks for the state: timeout means that the first turn is still
  // running.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the running turn ended with the refused one";

  running_cancel.Cancel();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StopReason, "cancelled");
  EXPECT_EQ(r->Answer, "started");
  // The last session/prompt is that of the running turn; the refused one appears nowhere.
  EXPECT_THAT(a.Methods(),
              ElementsAre("initialize", "session/new", "session/prompt", "session/prompt", "session/cancel"));
}

// Cancelling a turn answers its waiting permission request as cancelled at
// once; the agent's answer to the turn is still awaited.
TEST(ConnTest, CancelWithdrawsWaitingPermission) {
  Agent a;
  ASSERT_TRUE(a.conn);
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  std::string permission_id;
  a.sink->on_event = [&](const Event& e) {
    if (e.type != "permission_request") return;
    permission_id = e.question.PermissionID;
    // The question is still open at this point and nobody answers it, so the agent can go on only
    // if the cancel answers in the user's place.
    cancel.Cancel();
  };
  auto r = a.Prompt("permission\nsay after", "", "", "turn-1", cancel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Answer, "permission:cancelledafter");
  // The script runs on after the withdrawn question and ends normally, so the agent's "end_turn"
  // is reported although the turn had been cancelled.
  EXPECT_EQ(r->StopReason, "end_turn");
  EXPECT_EQ(a.conn->ResolvePermission("turn-1", {permission_id, "allow", false}), PermissionAnswer::Unknown);
  // A notification has no reply to wait for, so the agent may log it after the turn's answer has
  // come back; the test polls until the fourth entry is there.
  EXPECT_TRUE(Eventually([&] { return a.Methods().size() == 4; }));
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/new", "session/prompt", "session/cancel"));
}

TEST(ConnTest, PromptContextEndWithdrawsAndCancels) {
  Agent a;
  ASSERT_TRUE(a.conn);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The first event ends ctx rather than the cancel context, which is Background here. That cuts
  // the turn: an error comes back without waiting for the agent, which is still sent
  // session/cancel.
  a.sink->on_event = [ctx](const Event&) { ctx.Cancel(); };
  acp::PromptPayload p{"say started\nslow", "", ""};
  auto r = a.conn->Prompt(ctx, base::Context::Background(), "turn-1", p, a.sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "acp prompt: context canceled");
  EXPECT_TRUE(Eventually([&] { return a.Methods().size() == 4; }));
  EXPECT_THAT(a.Methods(), ElementsAre("initialize", "session/new", "session/prompt", "session/cancel"));
}

// Sets a refused prompt against a crashed agent: the first leaves the connection open for the next
// turn, the second ends it. The details the agent attached to its error become part of the
// message.
TEST(ConnTest, PromptFailures) {
  Agent a;
  ASSERT_TRUE(a.conn);
  auto failed = a.Prompt("say partial\nfail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(acp prompt: Internal error: {"details":"prompt failed on purpose"})");
  EXPECT_FALSE(a.conn->IsDone());

  auto crashed = a.Prompt("say bye\ncrash");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "acp prompt: agent connection closed");
  Bounded b(10s);
  EXPECT_TRUE(a.conn->WaitDone(b.ctx));

  // After the child died, Close returns at once.
  a.conn->Close();
}

TEST(ConnTest, CloseLeavesNoThreadOrChild) {
  // Counted before the agent exists, as the number to come back to once it is gone.
  int before = CountNamedThreads();
  int pid;
  {
    Agent a;
    ASSERT_TRUE(a.conn);
    pid = a.conn->Pid();
    int connected = CountNamedThreads();
    std::promise<void> asked;
    a.sink->on_event = [&asked](const Event& e) {
      if (e.type == "permission_request") asked.set_value();
    };
    // Prompt blocks on the open question, so it runs on a thread of its own while the test closes
    // the connection underneath it.
    std::thread turn([&] {
      // Ends one way or another when Close answers the request; only the
      // threads matter here.
      (void)a.Prompt("permission");
    });
    ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
    // A request waiting for the user holds no thread (the turn's own is the
    // test's).
    EXPECT_EQ(CountNamedThreads(), connected);
    a.conn->Close();
    // The thread uses the Agent by reference, so it has to be joined before the block ends and
    // destroys it.
    turn.join();
    EXPECT_TRUE(a.conn->IsDone());
  }
  // Polled, because a finished thread may remain visible to the system for a moment.
  EXPECT_TRUE(Eventually([&] { return CountNamedThreads() == before; })) << CountNamedThreads() << " vs " << before;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// No session was opened, so Close has no id to send session/close for and goes straight to ending
// the process.
TEST(ConnTest, CloseWithoutSessionsSendsNothing) {
  Agent a;
  ASSERT_TRUE(a.conn);
  a.conn->Close();
  EXPECT_THAT(a.Methods(), ElementsAre("initialize"));
}

}  // namespace
}  // namespace mirn::agent
