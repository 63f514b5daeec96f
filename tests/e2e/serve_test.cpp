// The real mirn-acp binary against a real nats-server, the SDK-built test
// agent and the identity-provider/backend stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "tests/support/bridge_env.hpp"
#include "tests/support/bus_request.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/proc_watch.hpp"
#include "tests/support/test_agent.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Probes with a non-blocking exclusive flock, so a lock held by a live process gives false at once
// instead of hanging the test. A file that cannot be opened counts as free. A lock won here ends
// with the close below, since this descriptor is the sole one for that open.
bool LockIsFree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return true;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Parsed with ordered_json because plain nlohmann::json sorts its members by name, which would
// lose the order in which the logger wrote them.
std::vector<std::string> Keys(const std::string& raw_line) {
  std::vector<std::string> keys;
  auto j = nlohmann::ordered_json::parse(raw_line);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Gives the first matching line as raw text, for checks on member order that a parsed line could
// not answer. The search needs the message as it is spelled inside the JSON, with no space after
// the colon. Without a match it returns "", which Keys could not parse.
std::string RawLogLine(const BridgeEnv& env, const std::string& message) {
  std::istringstream in(ReadFile(env.logPath()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"message\":\"" + message + "\"") != std::string::npos) return line;
  }
  return "";
}

// ------------------------------------------------------------------ new

TEST(NewCommand, PrintsOneLineAndPostsTheBoundConversation) {
  struct Case {
    std::vector<std::string> extra;
    // The end of the expected request body. What stands before it depends on the machine's host
    // name and is put together in the loop.
    std::string want_body_tail;
  } cases[] = {
      {{}, R"("acp_bridge":"b1"})"},
      {{"--cwd", "/abs/dir"}, R"("acp_bridge":"b1","acp_cwd":"/abs/dir"})"},
  };
  for (const auto& c : cases) {
    BridgeEnv env;
    RunResult r = env.Run("new", c.extra);
    ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.err << ReadFile(env.logPath());
    auto posts = env.stub().Requests("/api/conversations");
    // ASSERT rather than EXPECT, because posts[0] is read next.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // Compared as text, not as parsed JSON, so member order and the lack of spaces are part of the
    // check. Without extra arguments the body is {"type":"acp","host":"<host>","acp_bridge":"b1"},
    // and --cwd appends acp_cwd at the end.
    EXPECT_EQ(posts[0].body, R"({"type":"acp","host":")" + Host() + R"(",)" + c.want_body_tail);
    EXPECT_TRUE(r.out.starts_with("conversation ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" bound to bridge b1 (profile test)\n")) << r.out;
    // Together with the ends_with check above, which already holds one newline, this proves that
    // the output is a single finished line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST(NewCommand, UnreachableBusFailsBeforeTheBackendIsAsked) {
  BridgeEnv env;
  RefusingPort nobody;
  // The session carries the bus URL, so rewriting it is enough to point the command at the
  // refusing port.
  env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z",
                   "nats://127.0.0.1:" + std::to_string(nobody.port()));
  RunResult r = env.Run("new");
  EXPECT_TRUE(r.status.exited && r.status.code == 1);
  EXPECT_EQ(r.out, "");
  auto failed = env.LogWith("command failed");
  ASSERT_EQ(failed.size(), 1u);
  // The prefix stops before the port number, which differs from run to run.
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("nats: connect nats \"nats://127.0.0.1:"))
      << failed[0].dump();
  // The filter is by path alone, so a GET of the list would fail this as well as a POST.
  EXPECT_TRUE(env.stub().Requests("/api/conversations").empty());
}

// ------------------------------------------------------------------ start-up

TEST(Serve, ReadyLineAndFirstConversationCheck) {
  // x1 has the right type but another bridge's id, and x2 matches on both, so the list holds a
  // conversation of b1 and nothing may be created.
  const std::string mine =
      R"({"conversations":[{"id":"x1","type":"acp","acp_bridge":"other","updated_at":"2026-01-01T00:00:00Z","turn_count":0},
                                              {"id":"x2","type":"acp","acp_bridge":"b1","updated_at":"2026-01-01T00:00:00Z","turn_count":0}]})";
  // Both entries name bridge b1, yet neither counts as its conversation: x1 has the type in
  // capitals and x3 has no type. The type is thus matched exactly, and the bridge has to create a
  // conversation.
  const std::string others =
      R"({"conversations":[{"id":"x1","type":"ACP","acp_bridge":"b1","updated_at":"2026-01-01T00:00:00Z","turn_count":0},
                                                {"id":"x3","acp_bridge":"b1","updated_at":"2026-01-01T00:00:00Z","turn_count":0}]})";
  struct Case {
    std::string name;
    std::string list_answer;  // script for GET /api/conversations
    bool want_post;
    std::string want_message;  // "" = nothing logged about it
  } cases[] = {
      {"match", R"([{"path":"/api/conversations","method":"GET","body":)" + mine + "}]", false, ""},
      {"none", R"([{"path":"/api/conversations","method":"GET","body":)" + others + "}]", true,
       "created this bridge's first conversation"},
      {"list fails", R"([{"path":"/api/conversations","method":"GET","status":500,"body":"boom"}])", false,
       "could not list conversations; not creating one (an unanswered list is not an empty one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.stub().Script(c.list_answer);
    auto child = env.StartServing();
    size_t posts = 0;
    // The list request goes to the same path, so requests are told apart by method; a true
    // comparison adds 1.
    for (auto& r : env.stub().Requests("/api/conversations")) posts += r.method == "POST";
    EXPECT_EQ(posts, c.want_post ? 1u : 0u);
    // The three possible outcomes exclude one another. The case's own message must be there once
    // and the other two not at all; with want_message "" none of the three may appear.
    for (const char* m : {"created this bridge's first conversation",
                          "could not list conversations; not creating one (an unanswered list is not an empty one)",
                          "could not create the bridge's first conversation; serving anyway"}) {
      EXPECT_EQ(env.LogWith(m).size(), c.want_message == m ? 1u : 0u) << m;
    }
    if (!c.want_message.empty()) {
      EXPECT_EQ(env.LogWith(c.want_message)[0]["acp_bridge"], "b1");
    }

    std::string ready = RawLogLine(env, "mirn-acp ready");
    // The order of the members is checked too, which is why this works on the raw line and not on
    // the parsed one below.
    EXPECT_EQ(Keys(ready), (std::vector<std::string>{"level", "build", "user_id", "profile", "acp_bridge", "agent",
                                                     "default_cwd", "subject", "time", "message"}));
    auto line = json::parse(ready);
    EXPECT_EQ(line["user_id"], "u1");
    EXPECT_EQ(line["profile"], "test");
    EXPECT_EQ(line["acp_bridge"], "b1");
    EXPECT_EQ(line["agent"], "node");
    EXPECT_EQ(line["default_cwd"], env.workDir());
    // In a NATS subject the * stands for exactly one token, here the conversation id:
    // mirn.acp.u1.b1.c1.input matches.
    EXPECT_EQ(line["subject"], "mirn.acp.u1.b1.*.input");
    ExitStatus st = Terminate(*child);
    EXPECT_TRUE(st.exited && st.code == 0);
  }
}

TEST(Serve, AgentThatCannotStartFailsAfterReleasingEverything) {
  BridgeEnv env;
  env.WriteConfig("    command: /nonexistent/agent\n");
  // Run waits for the process to end, which fits here because serve is expected to give up by
  // itself; the other tests start it as a child.
  RunResult r = env.Run("serve");
  EXPECT_TRUE(r.status.exited && r.status.code == 1);
  auto failed = env.LogWith("command failed");
  ASSERT_EQ(failed.size(), 1u);
  // The prefix ends where the reason for the failed start follows, so the wording of that reason
  // is left open.
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("connect agent: start agent \"/nonexistent/agent\": "))
      << failed[0].dump();
  // A flock lasts as long as a descriptor for it stays open in some process, so a leftover child
  // that had inherited it would show here even though serve itself has ended.
  EXPECT_TRUE(LockIsFree(env.dir() + "/var/mirn-acp-test.lock"));
  EXPECT_TRUE(env.LogWith("mirn-acp ready").empty());
  EXPECT_TRUE(GatherAnswers(env.nats().URL(), "mirn.acp.u1.b1.ping", 0).empty());
}

TEST(Serve, PingAndDiscoverAnswerForEveryBridge) {
  BridgeEnv env;
  auto first = env.StartServing();

  // A second bridge of the same user, with its own configuration directory.
  TempDir other;
  // The copied session makes the second bridge the same user on the same bus, so both fall under
  // mirn.acp.u1 and differ by bridge id and profile.
  WriteFile(other / "config.json", ReadFile(env.sessionPath()));
  chmod((other / "config.json").c_str(), 0600);
  // No default_cwd is set here, and the discover answer expected from b2 below accordingly lacks
  // that member.
  WriteFile(other / "mirn-acp.yaml", "profiles:\n  work:\n    command: node\n    args: [\"" +
                                         std::string(MIRN_TEST_SOURCE_DIR) +
                                         "/tests/agent/agent.mjs\"]\n    bridge_id: b2\n");
  Command cmd;
  cmd.path = std::getenv("MIRN_ACP_BIN");
  cmd.args = {"serve", "--config-dir", other.path()};
  auto second = Child::Start(cmd);
  // Polls the second bridge's own log file, since env's log helpers read the log of the first.
  // Without this wait the requests below could be sent before b2 has subscribed.
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(other / "logs/mirn-acp.log").find("mirn-acp ready") != std::string::npos; }, 15s))
      << second->Stderr();

  // Exactly one answer each: a second bridge answering would show as a surplus.
  EXPECT_EQ(GatherAnswers(env.nats().URL(), "mirn.acp.u1.b1.ping", 1), std::vector<std::string>{"test"});
  EXPECT_EQ(GatherAnswers(env.nats().URL(), "mirn.acp.u1.b2.ping", 1), std::vector<std::string>{"work"});

  auto answers = GatherAnswers(env.nats().URL(), "mirn.acp.u1.discover", 2);
  // Counted before the answers go into a set, because the set would hide a bridge that answered
  // twice.
  EXPECT_EQ(answers.size(), 2u);
  // Two bridges answer in no fixed order, so the answers are compared as a set.
  std::set<std::string> got(answers.begin(), answers.end());
  std::string host = Host();
  EXPECT_EQ(got,
            (std::set<std::string>{R"({"bridge_id":"b1","profile":"test","host":")" + host + R"(","default_cwd":")" +
                                       env.workDir() + R"(","agent":"node"})",
                                   R"({"bridge_id":"b2","profile":"work","host":")" + host + R"(","agent":"node"})"}));
  Terminate(*second);
  Terminate(*first);
}

// ------------------------------------------------------------------ turns

TEST(Serve, TurnsStreamUpdatesThenSessionStartAndResult) {
  BridgeEnv env;
  auto child = env.StartServing();

  // Each line of the prompt is one instruction to the test agent. The seven lines give five
  // updates: "thought" and "plan" lead to no message on the bus. With session_started and the
  // result, seven messages are expected again. The space after "Hello" is intended, as the answer
  // is the chunks joined without a separator.
  env.SendPrompt("c1", "t1", "say Hello \nthought\nsay world\ntool_call\ntool_update completed\nusage 0.5\nplan", {},
                 "act-1");
  json result = env.WaitResult("t1");
  ASSERT_FALSE(result.is_null());
  auto msgs = env.TurnMessages("t1");
  std::vector<std::string> kinds;
  std::set<std::string> ids;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.subject, "mirn.acp.u1.b1.c1.result");
    EXPECT_EQ(m.authorization, "Bearer access-0");
    EXPECT_EQ(m.envelope["activity_channel_id"], "act-1");
    ids.insert(m.envelope["message_id"].get<std::string>());
    std::string type = m.envelope["type"];
    // An update is listed by its payload kind and other messages by their type, so one list shows
    // the order of the whole turn.
    kinds.push_back(type == "update" ? m.envelope["payload"]["kind"].get<std::string>() : type);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"message_chunk", "message_chunk", "tool_start", "tool_end", "usage",
                                             "session_started", "result"}));
  // The set drops duplicates, so equal sizes mean that no message_id was used twice within the
  // turn.
  EXPECT_EQ(ids.size(), msgs.size());
  EXPECT_EQ(msgs[0].envelope["payload"], json({{"kind", "message_chunk"}, {"text", "Hello "}}));
  EXPECT_EQ(msgs[4].envelope["payload"],
            json({{"kind", "usage"}, {"context_used", 1200}, {"context_size", 200000}, {"cost_usd", 0.5}}));
  EXPECT_EQ(result["payload"], json({{"answer", "Hello world"}, {"stop_reason", "end_turn"}}));
  // Index 5 is the session_started message, as fixed by the order checked above. Its session id is
  // what lets the next prompt resume.
  json started = msgs[5].envelope["payload"];
  EXPECT_EQ(started["cwd"], env.workDir());
  std::string session = started["acp_session_id"];

  // Resuming the session: the result alone, no activity channel.
  env.SendPrompt("c1", "t2", "say again", {{"acp_session_id", session}});
  json second = env.WaitResult("t2");
  ASSERT_FALSE(second.is_null());
  auto msgs2 = env.TurnMessages("t2");
  // The two messages are the chunk for "again" and the result. A session_started would make three,
  // so its absence shows that the session was taken up again.
  ASSERT_EQ(msgs2.size(), 2u);
  EXPECT_FALSE(msgs2[1].envelope.contains("activity_channel_id"));
  EXPECT_EQ(msgs2[1].envelope["type"], "result");
  auto methods = AgentMethods(env.agentLog());
  // One session/new and no session/load over two turns: the agent process still holds the session,
  // so the second prompt needs neither. This must be counted before t3, which makes a session of
  // its own.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/new"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/load"), 0);

  // A failing agent: the session it made for the turn, then one failure result.
  env.SendPrompt("c2", "t3", "fail");
  json failed = env.WaitResult("t3");
  ASSERT_FALSE(failed.is_null());
  auto msgs3 = env.TurnMessages("t3");
  ASSERT_EQ(msgs3.size(), 2u);
  EXPECT_EQ(msgs3[0].envelope["type"], "session_started");
  EXPECT_FALSE(failed.contains("payload"));
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("acp prompt: ")) << failed.dump();
  // The log counts cover the whole test: t3 failed, t1 and t2 completed.
  EXPECT_EQ(env.LogWith("turn failed").size(), 1u);
  EXPECT_EQ(env.LogWith("turn complete").size(), 2u);
  Terminate(*child);
}

TEST(Serve, PermissionRoundTripOverTheBus) {
  BridgeEnv env;
  auto child = env.StartServing();
  struct Case {
    std::string turn;
    // p2 sends an option along with cancelled, and cancelled wins. p3 sends neither, which counts
    // as cancelled too, so an incomplete answer never grants the permission.
    json answer;  // payload members besides permission_id
    std::string want_answer;
  } cases[] = {
      {"p1", {{"option_id", "allow"}}, "permission:selected:allow"},
      {"p2", {{"cancelled", true}, {"option_id", "allow"}}, "permission:cancelled"},
      {"p3", json::object(), "permission:cancelled"},
  };
  for (const auto& c : cases) {
    env.SendPrompt("c1", c.turn, "permission");
    // The permission id is made up at run time, so the answer can be built once the request has
    // arrived. The turn stays open until then.
    json req = env.WaitType(c.turn, "permission_request");
    ASSERT_FALSE(req.is_null());
    EXPECT_EQ(req["payload"]["tool_call_id"], "t9");
    EXPECT_EQ(req["payload"]["options"].size(), 2u);
    json payload = c.answer;
    payload["permission_id"] = req["payload"]["permission_id"];
    env.SendInput("c1",
                  {{"message_id", "x"}, {"turn_id", c.turn}, {"type", "permission_response"}, {"payload", payload}});
    json result = env.WaitResult(c.turn);
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["payload"]["answer"], c.want_answer);
  }
  // Neither the turn p9 nor this permission id was ever in use. The answer has to end in a log
  // line and must not reach a waiting request.
  env.SendInput("c1", {{"message_id", "x"},
                       {"turn_id", "p9"},
                       {"type", "permission_response"},
                       {"payload", {{"permission_id", "never-issued"}, {"option_id", "allow"}}}});
  ASSERT_TRUE(env.WaitLog("no request waiting on this permission"));
  EXPECT_EQ(env.LogWith("no request waiting on this permission")[0]["permission_id"], "never-issued");
  Terminate(*child);
}

TEST(Serve, CancelEndsARunningTurnWithTheAgentsStopReason) {
  BridgeEnv env;
  auto child = env.StartServing();
  env.SendPrompt("c1", "slow-1", "say working\nslow");
  // The update from "say working" proves that the turn is running; a cancel sent earlier could
  // find no turn and be dropped.
  ASSERT_FALSE(env.WaitType("slow-1", "update").is_null());
  env.SendInput("c1", {{"message_id", "x"}, {"turn_id", "slow-1"}, {"type", "cancel"}});
  json result = env.WaitResult("slow-1");
  ASSERT_FALSE(result.is_null());
  // A cancelled turn ends as an ordinary result with a payload, not as a failure with an error
  // member.
  EXPECT_EQ(result["payload"]["stop_reason"], "cancelled");
  // The cancel's task logs after it reached the agent, which may be after
  // the turn already published its result.
  EXPECT_TRUE(env.WaitLog("cancel dispatched"));
  EXPECT_EQ(env.LogWith("cancel dispatched").size(), 1u);
  Terminate(*child);
}

TEST(Serve, UnusableInboundMessagesAreDroppedWithOneWarning) {
  BridgeEnv env;
  auto child = env.StartServing();
  // Every dropped message has one warn line that names its subject and why.
  struct Case {
    std::string data;
    std::string message;
    // Other members of the line are not looked at. An envelope without a type must still be logged
    // with an empty one, as the d1 case shows.
    json fields;  // fields the line must carry besides the subject
  } cases[] = {
      {"{", "unmarshal envelope failed; dropping", json::object()},
      {"", "unmarshal envelope failed; dropping", json::object()},
      {R"({"turn_id":"d1"})", "unknown control message type; dropping", {{"type", ""}, {"turn_id", "d1"}}},
      {R"({"turn_id":"d2","type":"Prompt","payload":{"question":"hi"}})",
       "unknown control message type; dropping",
       {{"type", "Prompt"}}},
      {R"({"turn_id":"d3","type":"permission_response"})",
       "malformed permission response; dropping",
       {{"error", "permission_response envelope has no payload"}}},
      {R"({"turn_id":"d4","type":"permission_response","payload":{"permission_id":"p","option_id":"allow"}})",
       "no request waiting on this permission",
       {{"permission_id", "p"}}},
      {R"({"turn_id":"d6","type":"cancel"})", "cancel for no running turn; dropping", {{"turn_id", "d6"}}},
      {R"({"type":"prompt","payload":{"question":"hi"}})",
       "prompt has no turn id; dropping",
       {{"conversation_id", "c1"}}},
  };
  // Some cases share a message, so each one waits for its own occurrence. "{" and "" both fail to
  // unmarshal: the first waits for one such line and reads index 0, the second waits for two and
  // reads index 1.
  std::map<std::string, size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Published as raw bytes, because "{" and the empty message are not JSON and could not be
    // passed as an envelope.
    auto st = env.bus().PublishCore(base::Context::Background(), "mirn.acp.u1.b1.c1.input", c.data, nullptr);
    ASSERT_TRUE(st);
    size_t want = ++seen[c.message];
    ASSERT_TRUE(env.WaitLog(c.message, want));
    json line = env.LogWith(c.message)[want - 1];
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["subject"], "mirn.acp.u1.b1.c1.input");
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) EXPECT_EQ(line[it.key()], it.value()) << it.key();
  }
  // The envelope failure names the subject, then the error.
  std::string raw = RawLogLine(env, "unmarshal envelope failed; dropping");
  size_t subject = raw.find("\"subject\""), error = raw.find("\"error\"");
  ASSERT_NE(subject, std::string::npos) << raw;
  ASSERT_NE(error, std::string::npos) << raw;
  EXPECT_LT(subject, error) << raw;
  // A prompt sent after them all: by its result, any answer to a dropped
  // message would have been published too.
  env.SendPrompt("c1", "after-drops", "say done");
  ASSERT_FALSE(env.WaitResult("after-drops").is_null());
  for (const auto& m : env.Results()) EXPECT_EQ(m.envelope["turn_id"], "after-drops") << m.envelope.dump();
  Terminate(*child);
}

TEST(Serve, AgentKilledMidTurnIsRedialledAndTheNextPromptServed) {
  BridgeEnv env;
  // With this setting the agent refuses session/load, which forces the bridge to fall back to a
  // new session after the redial.
  env.WriteConfig(env.TestAgentYaml({"ACP_TEST_FAIL_LOAD=1"}));
  auto child = env.StartServing();
  env.SendPrompt("c1", "k1", "say first");
  json first = env.WaitResult("k1");
  ASSERT_FALSE(first.is_null());
  std::string session = env.WaitType("k1", "session_started")["payload"]["acp_session_id"];

  // The chunk comes before the crash, so the agent dies in the middle of a turn that has already
  // produced output.
  env.SendPrompt("c1", "k2", "say going\ncrash", {{"acp_session_id", session}});
  json crashed = env.WaitResult("k2");
  ASSERT_FALSE(crashed.is_null());
  EXPECT_TRUE(crashed["error"].get<std::string>().starts_with("acp prompt: ")) << crashed.dump();

  // The next prompt has to wait for both lines; sent earlier, it could meet the dead connection
  // instead of the new one.
  ASSERT_TRUE(env.WaitLog("acp: agent connection closed; redialing"));
  ASSERT_TRUE(env.WaitLog("acp: agent reconnected"));
  // One line comes from start-up and one from the redial; a third would mean that the agent was
  // started more often than needed.
  EXPECT_EQ(env.LogWith("acp: agent connected").size(), 2u);

  // Still names the session of the dead agent, as a platform that knows nothing of the crash
  // would.
  env.SendPrompt("c1", "k3", "say back", {{"acp_session_id", session}});
  json third = env.WaitResult("k3");
  ASSERT_FALSE(third.is_null());
  EXPECT_EQ(third["payload"]["answer"], "back");
  json started = env.WaitType("k3", "session_started");
  ASSERT_FALSE(started.is_null()) << "the old session could not be loaded, so a new one was made";
  auto methods = AgentMethods(env.agentLog());
  // Guards the iterator arithmetic below, which needs at least three entries.
  ASSERT_GE(methods.size(), 3u);
  // The tail of the agent's log shows the fallback: the load is tried and refused, a new session
  // is made, then the prompt goes out on it.
  EXPECT_EQ(std::vector<std::string>(methods.end() - 3, methods.end()),
            (std::vector<std::string>{"session/load", "session/new", "session/prompt"}));
  Terminate(*child);
}

// ------------------------------------------------------------------ tokens

TEST(Serve, ExpiredTokenIsRefreshedBeforePublishing) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  auto child = env.StartServing();
  env.SendPrompt("c1", "r1", "say hi");
  ASSERT_FALSE(env.WaitResult("r1").is_null());
  for (const auto& m : env.TurnMessages("r1")) {
    EXPECT_TRUE(m.authorization.starts_with("Bearer access-")) << m.authorization;
    // Needed besides the prefix check, since "access-old" starts with "access-" too.
    EXPECT_NE(m.authorization, "Bearer access-old");
  }
  // The refreshed token must also reach the session file, and rewriting the file must leave it
  // readable by its owner alone.
  auto saved = json::parse(ReadFile(env.sessionPath()));
  EXPECT_NE(saved["access_token"], "access-old");
  EXPECT_EQ(ModeOf(env.sessionPath()), 0600u);
  Terminate(*child);
}

TEST(Serve, SessionFileRewrittenBetweenTurnsGivesTheNextUpdatesTheNewToken) {
  BridgeEnv env;
  auto child = env.StartServing();
  env.SendPrompt("c1", "k1", "say one");
  ASSERT_FALSE(env.WaitResult("k1").is_null());
  // Another process (a login) replaces the session file.
  env.WriteSession("access-new", "refresh-0");
  env.SendPrompt("c1", "k2", "say two\nsay three");
  ASSERT_FALSE(env.WaitResult("k2").is_null());
  auto msgs = env.TurnMessages("k2");
  // Two chunks and the result are the least this turn can give. Without the bound, the loop below
  // would pass on an empty list.
  ASSERT_GE(msgs.size(), 3u);
  for (const auto& m : msgs) EXPECT_EQ(m.authorization, "Bearer access-new") << m.envelope.dump();
  Terminate(*child);
}

TEST(Serve, RefusedRefreshEndsTheTurnWithALoggedFailure) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  // The session's refresh-0 is not among the valid tokens, so the identity provider turns the
  // refresh down.
  env.stub().Configure(R"({"valid_refresh_tokens":["something-else"]})");
  auto child = env.StartServing();
  env.SendPrompt("c1", "r1", "say hi");
  // Publishing needs a valid token, so this failure cannot be reported over the bus and the log is
  // the place to see it.
  ASSERT_TRUE(env.WaitLog("publish result failed"));
  auto line = env.LogWith("publish result failed")[0];
  EXPECT_NE(line["error"].get<std::string>().find("session expired; re-authentication required"), std::string::npos)
      << line.dump();
  EXPECT_TRUE(env.Results().empty());
  Terminate(*child);
}

// ------------------------------------------------------------------ shutdown and faults

TEST(Serve, ShutdownSignalStopsInOrderAndTheCutTurnStillGetsItsResult) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    BridgeEnv env;
    auto child = env.StartServing();
    env.SendPrompt("c1", "s1", "say working\nslow");
    // The signal must hit a running turn, and this update is the proof that it has begun.
    ASSERT_FALSE(env.WaitType("s1", "update").is_null());
    child->Signal(sig);
    auto ended = child->Wait(20s);
    ASSERT_TRUE(ended.has_value()) << "serve did not stop";
    ExitStatus st = *ended;
    EXPECT_TRUE(st.exited && st.code == 0);
    EXPECT_EQ(env.LogWith("shutting down").size(), 1u);
    // Read after serve has ended: a result that arrives now was published before the process let
    // go of the bus.
    json result = env.WaitResult("s1", 5s);
    ASSERT_FALSE(result.is_null()) << "the turn cut short by the shutdown published no result";
    // Shutdown cancels the turn first: the agent's own "cancelled" ends it
    // (an agent that does not answer in time gets a failure result instead).
    EXPECT_EQ(result["payload"]["stop_reason"], "cancelled") << result.dump();
    EXPECT_TRUE(LockIsFree(env.dir() + "/var/mirn-acp-test.lock"));
    // The agent process is gone.
    EXPECT_TRUE(RunningWithEnv("ACP_TEST_LOG=" + env.agentLog()).empty());
  }
}

// A stop asked for while start-up waits on a peer that holds its answer
// ends serve at once, as a stop while serving does.
TEST(Serve, AStopDuringStartUpEndsItAtOnceAsAStop) {
  struct Case {
    std::string name;
    std::string held_path;  // the stand-in's path whose answer is held
    bool expired_token;     // the session's access token must be refreshed first
  };
  const Case cases[] = {
      {"the identity provider's discovery", "/.well-known/openid-configuration", false},
      {"the token refresh of the first-conversation check", "/token", true},
      {"the first-conversation check", "/api/conversations", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    if (c.expired_token) env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
    env.stub().Script(R"([{"path":")" + c.held_path + R"(","delay":60,"body":{}}])");
    // Start, not StartServing: the answer is held, so serve never becomes ready.
    auto child = env.Start("serve");
    ASSERT_TRUE(Eventually([&] { return !env.stub().Requests(c.held_path).empty(); }, 30s))
        << ReadFile(env.logPath()) << child->Stderr();
    child->Signal(SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    // The limit is what tells an immediate stop from one that sits out the held answer. The
    // measured time is printed for information and not compared with anything.
    auto ended = child->Wait(15s);
    ASSERT_TRUE(ended.has_value()) << "serve waits for the held answer";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::cout << "stop while start-up waits for " << c.name << ": serve ended " << seconds << " s after SIGTERM\n";
    EXPECT_TRUE(ended->exited && ended->code == 0) << ReadFile(env.logPath());
    EXPECT_EQ(env.LogWith("shutting down").size(), 1u);
    EXPECT_TRUE(env.LogWith("command failed").empty()) << ReadFile(env.logPath());
    EXPECT_TRUE(env.LogWith("mirn-acp ready").empty());
    // A stop asked for is no failure to warn about.
    for (const auto& line : env.Log()) {
      EXPECT_TRUE(line.value("level", "") == "info" || line.value("level", "") == "debug") << line.dump();
    }
    EXPECT_TRUE(LockIsFree(env.dir() + "/var/mirn-acp-test.lock"));
    EXPECT_TRUE(RunningWithEnv("ACP_TEST_LOG=" + env.agentLog()).empty());
  }
}

TEST(Serve, BusRestartIsSurvivedWithoutResubscribing) {
  BridgeEnv env;
  auto child = env.StartServing();
  env.nats().Stop();
  // The server may come back once the bridge has noticed the loss; restarted sooner, there might
  // be no disconnect to recover from.
  ASSERT_TRUE(env.WaitLog("nats disconnected"));
  ASSERT_TRUE(env.nats().Start());
  ASSERT_TRUE(env.WaitLog("nats reconnected"));
  EXPECT_EQ(env.LogWith("nats disconnected")[0]["level"], "warn");
  // The platform's own connection needs a moment to come back too.
  json result;
  // Up to 20 tries of one second. Each has a turn id of its own, so a late result of an earlier
  // try is not taken for the current one. The same serve process answers, so its subscription has
  // outlived the restart.
  for (int i = 0; i < 20 && result.is_null(); ++i) {
    env.SendPrompt("c1", "after-" + std::to_string(i), "say still here");
    result = env.WaitResult("after-" + std::to_string(i), 1s);
  }
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["payload"]["answer"], "still here");
  Terminate(*child);
}

TEST(Serve, ManyConversationsAtOnceGetTheirOwnAnswers) {
  BridgeEnv env;
  auto child = env.StartServing();
  const int n = 200;
  // The prompts are all sent before the first result is awaited, so that many turns are open at
  // the same time.
  for (int i = 0; i < n; ++i)
    env.SendPrompt("c" + std::to_string(i), "t" + std::to_string(i), "say answer-" + std::to_string(i));
  for (int i = 0; i < n; ++i) {
    json r = env.WaitResult("t" + std::to_string(i), 60s);
    ASSERT_FALSE(r.is_null()) << i;
    // Turn t7 belongs to c7 and must answer "answer-7"; a mix-up between conversations would show
    // as another number.
    EXPECT_EQ(r["payload"]["answer"], "answer-" + std::to_string(i));
  }
  // A second pass over the turns' messages, because a correct result does not show that the
  // updates before it went to the right conversation's subject.
  for (int i = 0; i < n; ++i) {
    for (const auto& m : env.TurnMessages("t" + std::to_string(i)))
      EXPECT_EQ(m.subject, "mirn.acp.u1.b1.c" + std::to_string(i) + ".result");
  }
  Terminate(*child);
}

}  // namespace
}  // namespace mirn::testsupport
