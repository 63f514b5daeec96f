// Turns kept apart and always ended, with the real mirn-acp binary, a real
// nats-server (default 1 MiB maximum payload) and the SDK-built test agent:
// turn ids and agent sessions shared by careless or hostile senders, control
// messages from the wrong conversation, prompts that cannot run, results too
// large for the bus, cancels during a permission question, file requests
// that would block, and the agent's own children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/bridge_env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/proc_watch.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts a turn on `conv` that asks a permission question; returns the request.
json AskPermission(BridgeEnv& env, const std::string& conv, const std::string& turn, const std::string& script,
                   const json& extra = json::object()) {
  env.SendPrompt(conv, turn, script, extra);
  json req = env.WaitType(turn, "permission_request");
  EXPECT_FALSE(req.is_null()) << "no permission request for " << turn;
  return req;
}

// The warn lines with `message` that name `subject`.
size_t WarnsFor(const BridgeEnv& env, const std::string& message, const std::string& subject) {
  size_t n = 0;
  for (const auto& l : env.LogWith(message)) n += l.value("level", "") == "warn" && l.value("subject", "") == subject;
  return n;
}

std::string Input(const std::string& conv) { return "mirn.acp.u1.b1." + conv + ".input"; }

// Zombie children of `parent`.
std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : AllProcesses()) {
    if (p.ppid == parent && p.state == 'Z') out.push_back(p.pid);
  }
  return out;
}

long Threads(pid_t pid) { return ReadProcStatus(pid).threads; }

// ------------------------------------------------------------------ one turn per turn id

TEST(Turns, ARunningTurnIdIsRefusedOnAnotherConversationAndDroppedOnItsOwn) {
  BridgeEnv env;
  auto child = env.StartServing();
  json req = AskPermission(env, "ca", "t1", "say from A\npermission\nsay done A");

  // The same prompt again on its own conversation (a retry): one turn, one ending.
  env.SendPrompt("ca", "t1", "say again");
  ASSERT_TRUE(env.WaitLog("prompt for a turn that is already running; dropping"));

  env.SendPrompt("cb", "t1", "say from B\npermission");
  ASSERT_TRUE(env.WaitLog("turn id already running; refusing the turn"));
  std::vector<Published> on_b;
  ASSERT_TRUE(Eventually([&] { return !(on_b = env.Results("cb")).empty(); }));
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].envelope["type"], "result");
  EXPECT_EQ(on_b[0].envelope["turn_id"], "t1");
  EXPECT_EQ(on_b[0].envelope["error"], "turn t1 is already running");
  EXPECT_FALSE(on_b[0].envelope.contains("payload"));

  // The first turn is untouched: its answer still takes its own question.
  env.SendInput("ca", PermissionResponse("t1", req["payload"]["permission_id"], {{"option_id", "allow"}}));
  json result;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : env.Results("ca")) {
      if (m.envelope["type"] == "result") result = m.envelope;
    }
    return !result.is_null();
  }));
  EXPECT_EQ(result["payload"]["answer"], "from Apermission:selected:allowdone A");
  size_t results_on_a = 0;
  for (const auto& m : env.Results("ca")) {
    EXPECT_EQ(m.envelope["turn_id"], "t1");
    results_on_a += m.envelope["type"] == "result";
  }
  EXPECT_EQ(results_on_a, 1u) << "the dropped retry ended nothing";
  EXPECT_EQ(env.Results("cb").size(), 1u) << "nothing of A's turn reached B";
  Terminate(*child);
}

// ------------------------------------------------------------------ one prompt per agent session

TEST(Turns, PromptsOnOneAgentSessionRunOneAfterTheOtherInArrivalOrder) {
  BridgeEnv env;
  auto child = env.StartServing();
  env.SendPrompt("c1", "s0", "say open");
  ASSERT_FALSE(env.WaitResult("s0").is_null());
  std::string session = env.WaitType("s0", "session_started")["payload"]["acp_session_id"];
  json on_session = {{"acp_session_id", session}};

  // The first turn waits on a permission question while two more prompts
  // name its session: one from another conversation, one that is cancelled
  // while it waits.
  json req = AskPermission(env, "c1", "s1", "say first \npermission\nsay end", on_session);
  env.SendPrompt("c2", "s2", "say second", on_session);
  env.SendPrompt("c1", "s3", "say third", on_session);
  // More prompts on the session, queued behind the first: they run in the
  // order they arrived, not in whatever order their threads wake.
  std::vector<std::string> in_line = {"s1", "s2"};
  for (int i = 5; i <= 12; ++i) {
    const std::string turn = "s" + std::to_string(i);
    env.SendPrompt(i % 2 == 0 ? "c1" : "c2", turn, "say " + turn, on_session);
    in_line.push_back(turn);
  }
  // A prompt on a session of its own, sent after them: by its result, a
  // prompt that did not wait for the held session would have answered too.
  env.SendPrompt("c3", "s4", "say elsewhere");
  ASSERT_FALSE(env.WaitResult("s4").is_null());
  EXPECT_TRUE(env.TurnMessages("s2").empty()) << "the later prompt ran while the first held the session";
  EXPECT_TRUE(env.TurnMessages("s3").empty()) << "the later prompt ran while the first held the session";
  env.SendInput("c1", Cancel("s3"));
  json cancelled = env.WaitResult("s3");
  ASSERT_FALSE(cancelled.is_null());
  EXPECT_EQ(cancelled["payload"], json({{"answer", ""}, {"stop_reason", "cancelled"}}));
  EXPECT_EQ(ReadFile(env.agentLog()).find("session/cancel"), std::string::npos)
      << "the waiting turn's cancel reached the running one";

  env.SendInput("c1", PermissionResponse("s1", req["payload"]["permission_id"], {{"option_id", "allow"}}));
  json first = env.WaitResult("s1");
  json second = env.WaitResult("s2");
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(first["payload"]["answer"], "first permission:selected:allowend");
  EXPECT_EQ(second["payload"]["answer"], "second");
  ASSERT_FALSE(env.WaitResult("s12").is_null());
  std::vector<std::string> ran;
  for (const auto& p : env.Results()) {
    const std::string turn = p.envelope.value("turn_id", "");
    if (p.envelope.value("type", "") == "result" && std::find(in_line.begin(), in_line.end(), turn) != in_line.end()) {
      ran.push_back(turn);
    }
  }
  EXPECT_EQ(ran, in_line);
  for (const auto& m : env.TurnMessages("s1")) EXPECT_EQ(m.subject, "mirn.acp.u1.b1.c1.result");
  for (const auto& m : env.TurnMessages("s2")) EXPECT_EQ(m.subject, "mirn.acp.u1.b1.c2.result");
  Terminate(*child);
}

// ------------------------------------------------------------------ control messages of a turn

TEST(Turns, PermissionAnswersAndCancelsCountOnlyFromTheTurnsConversation) {
  BridgeEnv env;
  auto child = env.StartServing();
  json req = AskPermission(env, "c1", "p1", "permission\nslow");
  std::string id = req["payload"]["permission_id"];

  env.SendInput("c2", PermissionResponse("p1", id, {{"option_id", "allow"}}));
  ASSERT_TRUE(env.WaitLog("permission response for a turn of another conversation; dropping"));
  EXPECT_EQ(WarnsFor(env, "permission response for a turn of another conversation; dropping", Input("c2")), 1u);
  env.SendInput("c2", Cancel("p1"));
  ASSERT_TRUE(env.WaitLog("cancel for a turn of another conversation; dropping"));
  EXPECT_EQ(WarnsFor(env, "cancel for a turn of another conversation; dropping", Input("c2")), 1u);
  // An answer that names the permission under another running turn is no answer either.
  env.SendPrompt("c1", "p2", "permission");
  ASSERT_FALSE(env.WaitType("p2", "permission_request").is_null());
  env.SendInput("c1", PermissionResponse("p2", id, {{"option_id", "allow"}}));
  ASSERT_TRUE(env.WaitLog("no request waiting on this permission"));

  // From its own conversation: an option never offered reaches the agent as cancelled.
  env.SendInput("c1", PermissionResponse("p1", id, {{"option_id", "sudo"}}));
  ASSERT_TRUE(env.WaitLog("permission option was not offered; answered as cancelled"));
  auto warn = env.LogWith("permission option was not offered; answered as cancelled")[0];
  EXPECT_EQ(warn["option_id"], "sudo");
  EXPECT_EQ(warn["permission_id"], id);
  ASSERT_FALSE(env.WaitType("p1", "update").is_null());
  auto msgs = env.TurnMessages("p1");
  EXPECT_EQ(msgs.back().envelope["payload"]["text"], "permission:cancelled");
  // Still running (slow): only its own conversation's cancel ends it. A
  // turn started after the foreign cancel has ended by now; p1 has not.
  env.SendPrompt("c3", "p3", "say later");
  ASSERT_FALSE(env.WaitResult("p3").is_null());
  EXPECT_TRUE(env.WaitResult("p1", 0ms).is_null());
  env.SendInput("c1", Cancel("p1"));
  json result = env.WaitResult("p1");
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["payload"]["stop_reason"], "cancelled");
  Terminate(*child);
}

// ------------------------------------------------------------------ prompts that cannot run

TEST(Turns, APromptThatCannotRunStillEndsWithAResult) {
  BridgeEnv env;
  auto child = env.StartServing();
  const std::string relative = "rel-" + std::to_string(getpid()) + "/dir";
  struct Case {
    json envelope;  // without message id and type
    std::string error;
  } cases[] = {
      {{{"turn_id", "e1"}}, "prompt envelope has no payload"},
      {{{"turn_id", "e2"}, {"payload", {{"question", ""}}}}, "prompt has no question"},
      {{{"turn_id", "e3"}, {"payload", {{"question", 5}}}}, ""},
      {{{"turn_id", "e4"}, {"payload", "text"}}, ""},
      {{{"turn_id", "e5"}, {"payload", {{"question", "cwd"}, {"cwd", relative}}}},
       "working directory \"" + relative + "\" is not absolute"},
      // Members of the wrong type: the envelope does not decode, but its turn id can be read.
      {{{"turn_id", "e6"}, {"message_id", 5}, {"payload", {{"question", "say hi"}}}}, "*"},
      {{{"turn_id", "e7"}, {"error", 7}, {"payload", {{"question", "say hi"}}}}, "*"},
      {{{"turn_id", "e8"}, {"activity_channel_id", json::object()}, {"payload", {{"question", "say hi"}}}}, "*"},
  };
  for (const auto& c : cases) {
    json e = c.envelope;
    if (!e.contains("message_id")) e["message_id"] = "m";
    e["type"] = "prompt";
    env.SendInput("c1", e);
    std::string turn = e["turn_id"];
    SCOPED_TRACE(turn);
    json result = env.WaitResult(turn);
    ASSERT_FALSE(result.is_null());
    EXPECT_FALSE(result.contains("payload"));
    if (c.error == "*") {
      EXPECT_FALSE(result["error"].get<std::string>().empty()) << result.dump();
    } else if (!c.error.empty()) {
      EXPECT_EQ(result["error"], c.error);
    } else {
      EXPECT_TRUE(result["error"].get<std::string>().starts_with("decode prompt payload: ")) << result.dump();
    }
    EXPECT_EQ(env.TurnMessages(turn).size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(relative.substr(0, relative.find('/'))));

  // Without a turn id there is nothing to answer: dropped with a warning.
  env.SendInput("c1", {{"message_id", "m"}, {"type", "prompt"}, {"payload", {{"question", "say hi"}}}});
  ASSERT_TRUE(env.WaitLog("prompt has no turn id; dropping"));
  EXPECT_EQ(WarnsFor(env, "prompt has no turn id; dropping", Input("c1")), 1u);
  // A prompt sent after it: by its result, an answer to the dropped one
  // would have come too.
  env.SendPrompt("c1", "e-last", "say done");
  ASSERT_FALSE(env.WaitResult("e-last").is_null());
  EXPECT_EQ(env.Results().size() - env.TurnMessages("e-last").size(), std::size(cases));
  Terminate(*child);
}

TEST(Turns, NewSendsARelativeWorkingDirectoryMadeAbsolute) {
  BridgeEnv env;
  RunResult r = env.Run("new", {"--cwd", "rel/../dir"});
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.err << ReadFile(env.logPath());
  auto posts = env.stub().Requests("/api/conversations");
  ASSERT_EQ(posts.size(), 1u);
  std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(json::parse(posts[0].body)["acp_cwd"], here + "/dir");
}

// ------------------------------------------------------------------ results too large for the bus

TEST(Turns, AResultTooLargeForTheBusEndsTheTurnWithAnError) {
  BridgeEnv env;  // its nats-server keeps the default 1 MiB maximum payload
  auto child = env.StartServing();
  env.SendPrompt("c1", "big", "bulk 3145728");
  json result = env.WaitResult("big", 60s);
  ASSERT_FALSE(result.is_null()) << "the turn never ended";
  EXPECT_FALSE(result.contains("payload"));
  std::string error = result["error"];
  EXPECT_TRUE(error.starts_with("result of ")) << error;
  EXPECT_NE(error.find("exceeds the bus's maximum payload of 1048576 bytes"), std::string::npos) << error;
  size_t streamed = 0;
  for (const auto& m : env.TurnMessages("big")) {
    if (m.envelope["type"] == "update") streamed += m.envelope["payload"]["text"].get<std::string>().size();
  }
  EXPECT_EQ(streamed, 3145728u) << "every update arrived";
  auto warn = env.LogWith("result larger than the bus's maximum payload; publishing an error result");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["max_payload"], 1048576);

  // One update larger than the maximum is named in the log, not dropped silently.
  env.SendPrompt("c1", "huge", "say before\nchunk_of 1200000\nsay after");
  ASSERT_FALSE(env.WaitResult("huge", 60s).is_null());
  auto dropped = env.LogWith("update larger than the bus's maximum payload; not published");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["turn_id"], "huge");
  EXPECT_GT(dropped[0]["size"].get<int64_t>(), 1200000);
  size_t updates = 0;
  for (const auto& m : env.TurnMessages("huge")) updates += m.envelope["type"] == "update";
  EXPECT_EQ(updates, 2u) << "before and after";
  Terminate(*child);
}

// ------------------------------------------------------------------ failed turns

TEST(Turns, AFailedTurnStillNamesItsNewSessionAndItsErrorFitsTheBus) {
  BridgeEnv env;  // its nats-server keeps the default 1 MiB maximum payload
  auto child = env.StartServing();
  struct Case {
    std::string turn, script;
    size_t min_error, max_error;
  } cases[] = {
      {"f1", "say partial\nfail", 1, 4096 + 64},
      // 2 MiB of error data from the agent: cut, published, and the log line stays small.
      {"f2", "fail_big 2097152", 1000, 4096 + 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    env.SendPrompt("c1", c.turn, c.script);
    json result = env.WaitResult(c.turn);
    ASSERT_FALSE(result.is_null()) << "the failed turn never ended";
    std::string error = result.value("error", "");
    EXPECT_GE(error.size(), c.min_error);
    EXPECT_LE(error.size(), c.max_error);
    auto messages = env.TurnMessages(c.turn);
    ASSERT_GE(messages.size(), 2u);
    // The agent made a session for the turn: the platform learns it before the result.
    EXPECT_EQ(messages[messages.size() - 2].envelope["type"], "session_started");
    EXPECT_FALSE(messages[messages.size() - 2].envelope["payload"]["acp_session_id"].get<std::string>().empty());
  }
  for (const auto& line : env.LogWith("turn failed")) {
    EXPECT_LE(line.dump().size(), 8192u) << "a failed turn's log line stays small";
  }
  Terminate(*child);
}

// ------------------------------------------------------------------ cancel during a permission question

TEST(Turns, CancelDuringAPermissionQuestionFreesEverything) {
  BridgeEnv env;
  auto child = env.StartServing();
  // Warm up every lazily started thread with one answered permission turn.
  json warm = AskPermission(env, "w", "warm", "permission");
  env.SendInput("w", PermissionResponse("warm", warm["payload"]["permission_id"], {{"option_id", "allow"}}));
  ASSERT_FALSE(env.WaitResult("warm").is_null());
  // Taken while the warm-up turn's pool thread still lives (it retires after
  // two idle seconds), so the figure errs high, never low; a thread kept per
  // cancelled question shows as twenty more.
  const long idle = Threads(child->pid());
  ASSERT_GT(idle, 0);

  std::vector<std::string> stale;
  for (int i = 0; i < 20; ++i) {
    std::string conv = "q" + std::to_string(i), turn = "cq" + std::to_string(i);
    json req = AskPermission(env, conv, turn, "permission");
    ASSERT_FALSE(req.is_null());
    stale.push_back(req["payload"]["permission_id"]);
    env.SendInput(conv, Cancel(turn));
  }
  for (int i = 0; i < 20; ++i) {
    json result = env.WaitResult("cq" + std::to_string(i));
    ASSERT_FALSE(result.is_null()) << i;
    EXPECT_EQ(result["payload"]["answer"], "permission:cancelled");
  }
  long now = 0;
  EXPECT_TRUE(Eventually([&] { return (now = Threads(child->pid())) <= idle; }, 30s))
      << "threads: after the warm-up turn " << idle << ", after 20 cancelled permission questions " << now;
  std::printf("bridge threads: after the warm-up turn %ld, after 20 turns cancelled during a permission question %ld\n",
              idle, now);

  // A late answer to a withdrawn question is no answer.
  env.SendInput("q0", PermissionResponse("cq0", stale[0], {{"option_id", "allow"}}));
  ASSERT_TRUE(env.WaitLog("no request waiting on this permission"));
  EXPECT_EQ(env.LogWith("no request waiting on this permission")[0]["permission_id"], stale[0]);
  Terminate(*child);
}

// ------------------------------------------------------------------ file requests

TEST(Turns, FileRequestsAreBounded) {
  BridgeEnv env;
  auto child = env.StartServing();
  const std::string fifo = env.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = env.dir() + "/large";
  { std::ofstream f(large); }
  std::filesystem::resize_file(large, (64u << 20) + 1);
  const std::string empty = env.dir() + "/empty.txt";
  WriteFile(empty, "old content\n");
  struct Case {
    std::string script;
    std::string answer_has;
  } cases[] = {
      {"read " + fifo, "read " + fifo + ": not a regular file"},
      {"read /dev/zero", "read /dev/zero: not a regular file"},
      {"read " + large, "read " + large + ": file is larger than 64 MiB"},
      {"write " + fifo + " data", "write " + fifo + ": "},
      {"write " + empty, "write:ok"},
      {"write " + env.dir() + "/fresh.txt", "write:ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string turn = "f" + std::to_string(n++);
    env.SendPrompt("c1", turn, c.script);
    json result = env.WaitResult(turn, 15s);
    ASSERT_FALSE(result.is_null());
    std::string answer = result["payload"]["answer"];
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << answer;
  }
  EXPECT_EQ(ReadFile(empty), "");
  EXPECT_TRUE(std::filesystem::exists(env.dir() + "/fresh.txt"));
  EXPECT_EQ(std::filesystem::file_size(env.dir() + "/fresh.txt"), 0u);
  auto start = std::chrono::steady_clock::now();
  ExitStatus st = Terminate(*child);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// ------------------------------------------------------------------ the agent's children

TEST(Turns, TheWholeAgentGoesWhenTheBridgeStopsOrRedialsIt) {
  BridgeEnv env;
  const std::string marker = "MIRN_TEST_AGENT_GROUP=" + std::to_string(getpid()) + "-" + env.dir();
  std::ostringstream y;
  y << "    command: sh\n    args: [\"-c\", \"sleep 300 & exec node " << MIRN_TEST_SOURCE_DIR
    << "/tests/agent/agent.mjs\"]\n    env: [\"" << marker << "\"]\n";
  env.WriteConfig(y.str());
  auto child = env.StartServing();
  std::set<pid_t> first;
  ASSERT_TRUE(Eventually([&] { return (first = RunningWithEnv(marker)).size() == 2; })) << "the agent and its sleep";

  // The agent ends mid-turn: it is reaped at once and its sleep goes with it.
  env.SendPrompt("c1", "k1", "crash");
  ASSERT_FALSE(env.WaitResult("k1").is_null());
  ASSERT_TRUE(env.WaitLog("acp: agent connection closed; redialing"));
  EXPECT_TRUE(Eventually(
      [&] {
        for (pid_t p : first) {
          if (Running(p)) return false;
        }
        return ZombieChildren(child->pid()).empty();
      },
      5s))
      << "the first agent's group outlived it, or the agent was not reaped";
  ASSERT_TRUE(env.WaitLog("acp: agent reconnected"));
  std::set<pid_t> second;
  ASSERT_TRUE(Eventually([&] { return (second = RunningWithEnv(marker)).size() == 2; }));

  // The bridge stops: the whole second group goes too.
  ExitStatus st = Terminate(*child);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_TRUE(Eventually(
      [&] {
        for (pid_t p : second) {
          if (Running(p)) return false;
        }
        return true;
      },
      5s))
      << "a process of the agent's group outlived the bridge";
}

}  // namespace
}  // namespace mirn::testsupport
