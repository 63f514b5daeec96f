// The bridge against ACP agents that people install from npm (pinned in
// package.json beside this file, installed by scripts/setup.sh), each pointed
// at a scripted model on loopback through its own base-URL setting. For each
// agent, through `serve`, a real nats-server and the platform side of the
// bus:
// - a real turn: the agent calls the model, gets its tool calls (a plan
//   first where the agent has a plan tool, then its file-writing tool), asks
//   permission, the answer comes from the bus, the file is written and the
//   final text arrives as message chunks and in the result's answer; the
//   turn's updates are exactly the original translation of what the agent
//   sent; when the bridge speaks protocol 2, a second turn that asks for it
//   gets every kind the agent sent, in its extended form;
// - steering (protocol 2): mode, model, the agent's sessions, and a session
//   opened with its replayed history; attachments reaching the model; a
//   turn going on in its session after a restart of serve;
// - the handshake and sign-in; a refused model call ends the turn with the
//   agent's message; a turn waiting on a silent model, and one waiting at
//   its permission question, are cancelled from the bus; SIGTERM leaves no
//   process of the agent behind; no key reaches the log or the standard
//   streams.
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/natsbus/handles.hpp"
#include "tests/realagents/agent_output.hpp"
#include "tests/realagents/agents.hpp"
#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/model_standin.hpp"
#include "tests/support/proc_watch.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The files the write turns make.
constexpr const char* kFileName = "hello.txt";
constexpr const char* kSecondFileName = "hello-again.txt";

// Every process below `root` ("<pid> (<name>)" by pid), by walking the
// parent links in /proc.
std::map<pid_t, std::string> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& p : AllProcesses()) {
    parent[p.pid] = p.ppid;
    name[p.pid] = std::to_string(p.pid) + " (" + p.name + ")";
  }
  std::map<pid_t, std::string> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [pid, pp] : parent) {
      if (pp == p && !out.count(pid)) {
        out[pid] = name[pid];
        todo.push_back(pid);
      }
    }
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The answer of one bridge to a discover request with `body`; null when none came.
json Discover(const std::string& url, const json& body) {
  natsConnection* raw = nullptr;
  if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK) return nullptr;
  natsbus::ConnectionPtr nc(raw);
  natsMsg* reply = nullptr;
  std::string subject = std::string("mirn.acp.") + BridgeEnv::kUser + ".discover";
  if (natsConnection_RequestString(&reply, nc.get(), subject.c_str(), body.dump().c_str(), 10000) != NATS_OK) {
    return nullptr;
  }
  json answer = json::parse(std::string(natsMsg_GetData(reply), size_t(natsMsg_GetDataLength(reply))), nullptr, false);
  natsMsg_Destroy(reply);
  return answer.is_discarded() ? json(nullptr) : answer;
}

std::string JoinSet(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out.empty() ? "(none)" : out;
}

// The option of a permission request that allows once (or, failing that,
// any allowing one).
std::string AllowOption(const json& request) {
  std::string any;
  for (const auto& o : request["payload"].value("options", json::array())) {
    std::string kind = o.value("kind", "");
    if (kind == "allow_once") return o.value("option_id", "");
    if (any.empty() && kind.starts_with("allow")) any = o.value("option_id", "");
  }
  return any;
}

// Whether `kinds` holds `want` in its order (other kinds may come between).
bool InOrder(const std::vector<std::string>& want, const std::vector<std::string>& kinds) {
  size_t at = 0;
  for (const auto& k : kinds) at += at < want.size() && want[at] == k;
  return at == want.size();
}

std::string Spaced(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : " ") + x;
  return out;
}

// What the platform saw of one turn, and what the agent sent meanwhile.
struct TurnSeen {
  json result;                    // the result envelope (null when none came)
  std::vector<json> permissions;  // the permission_request envelopes
  // The update payloads of the turn, and those of no turn (turn id ""),
  // of its conversation, in arrival order.
  std::vector<json> updates;
  std::string agent_output;  // the lines the agent wrote during the turn
  std::vector<json> acp;     // the session/update notifications among them
  double seconds = 0;
};

// Sends the prompt `question` as turn `turn` of `conv` (with `extra` in its
// payload) and answers each permission request of the turn with its
// allowing option as it comes, until the result or `bound`. `tap` is the
// file that copies what the agent writes.
TurnSeen RunTurn(BridgeEnv& env, const std::string& tap, const std::string& conv, const std::string& turn,
                 const std::string& question, const json& extra, std::chrono::seconds bound) {
  TurnSeen seen;
  const size_t tap_from = ReadFile(tap).size();
  const size_t bus_from = env.Results().size();
  const auto start = Clock::now();
  env.SendPrompt(conv, turn, question, extra);
  const auto deadline = start + bound;
  size_t read = bus_from;
  while (seen.result.is_null() && Clock::now() < deadline) {
    auto fresh =
        env.WaitResultsAfter(read, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    read += fresh.size();
    for (const auto& p : fresh) {
      const json& e = p.envelope;
      if (e.value("turn_id", "") != turn) continue;
      if (e.value("type", "") == "permission_request") {
        seen.permissions.push_back(e);
        std::cout << "[ bus      ] permission_request " << e["payload"].dump() << "\n";
        std::string option = AllowOption(e);
        EXPECT_FALSE(option.empty()) << "no allowing option: " << e.dump();
        env.SendInput(conv, PermissionResponse(turn, e["payload"].value("permission_id", ""), {{"option_id", option}}));
      }
      if (e.value("type", "") == "result") seen.result = e;
    }
  }
  seen.seconds = Seconds(Clock::now() - start);
  // Session state the agent sends after its answer (a title, say) is given
  // a moment to arrive; what the agent wrote is read first, so that all of
  // it has had time to reach the bus.
  std::this_thread::sleep_for(500ms);
  seen.agent_output = ReadFile(tap).substr(tap_from);
  seen.acp = SessionUpdates(seen.agent_output);
  std::this_thread::sleep_for(300ms);
  const std::vector<Published> all = env.Results();
  for (size_t i = bus_from; i < all.size(); ++i) {
    const json& e = all[i].envelope;
    const std::string id = e.value("turn_id", "");
    if (all[i].subject.find("." + conv + ".") != std::string::npos && e.value("type", "") == "update" &&
        (id == turn || id.empty())) {
      seen.updates.push_back(e.value("payload", json::object()));
    }
  }
  return seen;
}

// The parts of a turn that every agent and protocol share: the file
// written after a permission question, the final text as chunks and as
// the answer, each scripted call answered.
void ExpectWriteTurn(const TurnSeen& seen, const RealAgent& agent, const std::string& file, const ModelStandIn& model) {
  ASSERT_FALSE(seen.result.is_null()) << "no result";
  ASSERT_TRUE(seen.result.contains("payload")) << seen.result.dump();
  EXPECT_NE(seen.result["payload"].value("answer", "").find(kFinalText), std::string::npos) << seen.result.dump();
  std::string chunks;
  for (const auto& u : seen.updates) {
    if (u.value("kind", "") == "message_chunk") chunks += u.value("text", "");
  }
  EXPECT_NE(chunks.find(kFinalText), std::string::npos) << chunks;
  EXPECT_EQ(ReadFile(file), kFileContent) << "the agent's tool calls:\n" << ToolCalls(seen.acp);
  EXPECT_FALSE(seen.permissions.empty()) << "the agent wrote without asking";
  std::set<std::string> answers;
  for (const auto& x : model.Exchanges()) answers.insert(x.answer);
  for (const auto& call : agent.write_calls(file)) {
    EXPECT_TRUE(answers.count("tool call " + call.name)) << JoinSet(answers);
  }
  EXPECT_TRUE(answers.count("final text")) << JoinSet(answers);
}

// Prints what the agent sent and what reached the bus, for the report of a run.
void PrintKinds(const std::string& agent, const std::string& protocol, const TurnSeen& seen) {
  std::set<std::string> acp_kinds;
  for (const auto& u : seen.acp) acp_kinds.insert(Describe(u));
  std::set<std::string> bus_kinds;
  for (const auto& u : seen.updates) bus_kinds.insert(u.value("kind", ""));
  std::cout << "[ acp      ] " << agent << " sent: " << JoinSet(acp_kinds) << "\n";
  std::cout << "[ acp      ] " << agent << " asked: " << JoinSet(AgentRequests(seen.agent_output)) << "\n";
  std::cout << "[ bus      ] " << agent << " updates, " << protocol << ": " << JoinSet(bus_kinds) << "\n";
}

// One agent behind serve: the model stand-in, the bridge's environment (a
// real nats-server and the platform side of the bus) and the agent's own
// home directory. These agents start Node programs of many megabytes: on a
// busy machine the first start outlasts the bridge's 10 s handshake limit,
// which is not what these tests are about, so the limit is raised.
class RealAgentTest : public ::testing::TestWithParam<RealAgent> {
 protected:
  void SetUp() override {
    if (::access((kModules + "/.bin").c_str(), F_OK) != 0 || ::access(kNode22.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the real agents are not installed; run ./scripts/setup.sh";
    }
    vars_.Set("MIRN_TEST_HANDSHAKE_MS", "120000");
    setup_ = {env_.dir() + "/agent-home", model_.BaseURL(), "sk-standin-" + GetParam().name + "-91c4e07d",
              env_.workDir()};
    MkdirAll(setup_.home);
    env_.secrets().Add(setup_.key);
  }

  // Writes the agent's settings and the profile (the agent under a shell
  // that copies its output into `tap`, when given), starts serve and waits
  // until it is ready.
  void StartServe(const std::string& tap = "") {
    env_.WriteConfig(ProfileYaml(GetParam().launch(setup_), tap));
    env_.bus();
    const auto start = Clock::now();
    child_ = env_.Start();
    ASSERT_TRUE(child_);
    ASSERT_TRUE(env_.WaitLog("mirn-acp ready", ++starts_, 180s)) << "log:\n"
                                                                 << ReadFile(env_.logPath()) << "\nstderr:\n"
                                                                 << child_->Stderr();
    std::cout << "[ figures  ] " << GetParam().name << ": ready after " << Seconds(Clock::now() - start) << " s\n";
  }

  // Stops serve with SIGTERM and starts it again: a new agent process, as
  // when a session was started somewhere else.
  void RestartServe() {
    child_->Signal(SIGTERM);
    ASSERT_TRUE(child_->Wait(30s).has_value()) << "serve did not stop after SIGTERM";
    child_ = env_.Start();
    ASSERT_TRUE(child_);
    ASSERT_TRUE(env_.WaitLog("mirn-acp ready", ++starts_, 180s)) << "log:\n" << ReadFile(env_.logPath());
  }

  ModelStandIn model_;
  ScopedEnv vars_;
  BridgeEnv env_;
  AgentSetup setup_;
  std::unique_ptr<Child> child_;
  size_t starts_ = 0;  // the ready lines serve has logged so far
};

// Two turns of the scripted model, each in a conversation of its own: one
// from a platform that never asks for more than the original messages,
// which must get exactly their translation of what the agent sent; then,
// when the bridge speaks protocol 2, one that asks for it, which must get
// every kind the agent sent in its extended form.
TEST_P(RealAgentTest, TurnWritesAFileAfterPermissionFromTheBus) {
  const RealAgent& agent = GetParam();
  const std::string tap = env_.dir() + "/agent-output.jsonl";
  ASSERT_NO_FATAL_FAILURE(StartServe(tap));
  const std::string question = "Write a greeting file in the working directory.";

  // The original messages: the turn's updates are exactly the translation
  // of the agent's text chunks, tool calls, finished tool calls and usage.
  {
    SCOPED_TRACE("protocol 1");
    const std::string file = env_.workDir() + "/" + kFileName;
    if (agent.overwrites) WriteFile(file, kOldContent);
    model_.SetScript({.thought = "The user wants a file; I will write it.",
                      .text = "Writing the file now.",
                      .calls = agent.write_calls(file),
                      .final_text = kFinalText});
    TurnSeen seen = RunTurn(env_, tap, "c1", "write", question, json::object(), 90s);
    std::cout << "[ figures  ] " << agent.name << ": turn " << seen.seconds << " s, " << seen.permissions.size()
              << " permission request(s)\n";
    PrintKinds(agent.name, "protocol 1", seen);
    ExpectWriteTurn(seen, agent, file, model_);
    json expected = json::array();
    for (const auto& u : seen.acp) {
      json p = Protocol1Update(u);
      if (!p.is_null()) expected.push_back(p);
    }
    EXPECT_EQ(json(seen.updates), expected);
  }
  if (HasFailure()) {
    std::cout << "log:\n" << ReadFile(env_.logPath()) << "\nstderr:\n" << child_->Stderr() << "\n";
    return;
  }

  json info = Discover(env_.nats().URL(), {{"protocol", 2}});
  if (!info.is_object() || info.value("protocol", 0) != 2) {
    std::cout << "[ skipped  ] " << agent.name
              << ": the extended turn; the discover answer does not say \"protocol\": 2 (" << info.dump() << ")\n";
    return;
  }
  std::cout << "[ discover ] " << info.dump() << "\n";

  // Protocol 2: every kind the agent sent arrives in its order, with the
  // thoughts, the tools' content, the usage and the commands it carried.
  SCOPED_TRACE("protocol 2");
  const std::string file = env_.workDir() + "/" + kSecondFileName;
  if (agent.overwrites) WriteFile(file, kOldContent);
  model_.SetScript({.thought = "The user wants a file; I will write it.",
                    .text = "Writing the file now.",
                    .calls = agent.write_calls(file),
                    .final_text = kFinalText});
  TurnSeen seen = RunTurn(env_, tap, "c2", "write-2", question, {{"protocol", 2}}, 90s);
  PrintKinds(agent.name, "protocol 2", seen);
  ExpectWriteTurn(seen, agent, file, model_);

  std::vector<std::string> want;
  std::string acp_thought;
  std::set<std::string> acp_commands;
  std::vector<json> acp_diffs;
  for (const auto& u : seen.acp) {
    std::string kind = Protocol2Kind(u);
    if (!kind.empty()) want.push_back(kind);
    if (Str(u, "sessionUpdate") == "agent_thought_chunk")
      acp_thought += Str(u.value("content", json::object()), "text");
    if (Str(u, "sessionUpdate") == "available_commands_update") {
      acp_commands.clear();
      for (const auto& c : u.value("availableCommands", json::array())) acp_commands.insert(Str(c, "name"));
    }
    for (const auto& c : u.value("content", json::array())) {
      if (Str(c, "type") == "diff") acp_diffs.push_back({{"path", Str(c, "path")}, {"new_text", Str(c, "newText")}});
    }
  }
  std::vector<std::string> kinds;
  std::string bus_thought;
  std::set<std::string> bus_commands;
  std::vector<json> bus_diffs;
  for (const auto& u : seen.updates) {
    kinds.push_back(u.value("kind", ""));
    if (kinds.back() == "thought_chunk") bus_thought += u.value("text", "");
    if (kinds.back() == "commands") {
      bus_commands.clear();
      for (const auto& c : u.value("commands", json::array())) bus_commands.insert(Str(c, "name"));
    }
    for (const auto& c : u.value("content", json::array())) {
      if (Str(c, "type") == "diff") bus_diffs.push_back({{"path", Str(c, "path")}, {"new_text", Str(c, "new_text")}});
    }
  }
  EXPECT_TRUE(InOrder(want, kinds)) << "the agent's kinds: " << Spaced(want) << "\non the bus: " << Spaced(kinds);
  EXPECT_EQ(bus_thought, acp_thought);
  EXPECT_EQ(bus_commands, acp_commands);
  EXPECT_EQ(json(bus_diffs), json(acp_diffs));
  std::vector<json> tool_updates;
  for (const auto& u : seen.updates) {
    if (Str(u, "kind").starts_with("tool_")) tool_updates.push_back(u);
  }
  EXPECT_EQ(json(ToolStates(tool_updates, kBusTool)), json(ToolStates(seen.acp, kAcpTool)));
  EXPECT_EQ(LastPlan(seen.updates), LastPlan(seen.acp));
  std::cout << "[ checked  ] " << agent.name << ": " << want.size() << " updates in order, " << acp_thought.size()
            << " bytes of thought, " << acp_diffs.size() << " diff(s), " << ToolStates(seen.acp, kAcpTool).size()
            << " tool call(s), " << LastPlan(seen.acp).size() << " plan entries, " << acp_commands.size()
            << " command(s), usage " << (ReportsUsage(seen.acp, PromptAnswer(seen.agent_output)) ? "yes" : "no")
            << "\n";
  if (ReportsUsage(seen.acp, PromptAnswer(seen.agent_output))) {
    EXPECT_TRUE(std::count(kinds.begin(), kinds.end(), "usage")) << "the agent reported usage; none on the bus";
  }
  // The log holds none of what the turn carried: the question, the
  // thought, the file's content.
  const std::string log = ReadFile(env_.logPath());
  for (const std::string& text : {question, std::string(kFileContent), acp_thought}) {
    EXPECT_EQ(log.find(text), std::string::npos) << "in the log: " << text;
  }
}

// A control message (protocol 2) on `conv`, and its control_result (null
// when none came within `bound`).
json AskControl(BridgeEnv& env, const std::string& conv, const std::string& turn, const std::string& type,
                const json& payload, std::chrono::seconds bound = 60s) {
  env.SendInput(conv, {{"message_id", "m-" + turn}, {"turn_id", turn}, {"type", type}, {"payload", payload}});
  json answer = env.WaitType(turn, "control_result", bound);
  std::cout << "[ bus      ] " << type << " -> " << (answer.is_null() ? "no answer" : answer.dump()).substr(0, 400)
            << "\n";
  return answer;
}

// The last update of `kind` among the payloads (an empty object when none).
json LastOfKind(const std::vector<json>& updates, const std::string& kind) {
  json out = json::object();
  for (const auto& u : updates) {
    if (u.value("kind", "") == kind) out = u;
  }
  return out;
}

// The values a select option offers (flat, or in groups).
std::vector<std::string> SelectValues(const json& option) {
  std::vector<std::string> out;
  for (const auto& o : option.value("options", json::array())) {
    if (o.contains("options")) {
      for (const auto& g : o["options"]) out.push_back(Str(g, "value"));
    } else {
      out.push_back(Str(o, "value"));
    }
  }
  return out;
}

// The agent's option of category `category` in a config_options list (null
// when it has none).
json OptionOf(const json& options, const std::string& category) {
  for (const auto& o : options.is_array() ? options : json::array()) {
    if (Str(o, "category") == category) return o;
  }
  return nullptr;
}

// Steering the agent from the bus (protocol 2), as far as the agent offers
// it: after a turn, its session's mode and model are changed; after a
// restart of serve (a new agent process), its sessions are listed and the
// turn's session is opened in a conversation with the history the agent
// replays.
TEST_P(RealAgentTest, SteeringFromTheBus) {
  const RealAgent& agent = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  json info = Discover(env_.nats().URL(), {{"protocol", 2}});
  if (!info.is_object() || info.value("protocol", 0) != 2) GTEST_SKIP() << "the bridge does not speak protocol 2";
  const json caps = info.value("session_capabilities", json::object());
  std::cout << "[ discover ] " << agent.name << ": " << info.value("agent_info", json::object()).dump() << ", sessions "
            << caps.dump() << ", prompts " << info.value("prompt_capabilities", json::object()).dump() << "\n";

  // A text turn makes the session.
  constexpr const char* kQuestion = "Say hello to the stand-in.";
  model_.SetScript({.final_text = kFinalText});
  env_.SendPrompt("c1", "t1", kQuestion, {{"protocol", 2}});
  json result = env_.WaitResult("t1", 90s);
  ASSERT_FALSE(result.is_null()) << "no result; log:\n" << ReadFile(env_.logPath());
  ASSERT_FALSE(result.contains("error")) << result.dump();
  json started = env_.WaitType("t1", "session_started", 1s);
  ASSERT_FALSE(started.is_null());
  const std::string session = started["payload"].value("acp_session_id", "");
  std::vector<json> updates;
  for (const auto& p : env_.Results("c1")) {
    if (p.envelope.value("type", "") == "update") updates.push_back(p.envelope.value("payload", json::object()));
  }

  // The mode: "plan" where the session offers it (the agents ask for no
  // trust to enter it), else any other one.
  json mode = LastOfKind(updates, "mode");
  std::string other_mode;
  for (const auto& m : mode.value("modes", json::array())) {
    const std::string id = Str(m, "id");
    if (id != Str(mode, "current_mode_id") && (other_mode.empty() || id == "plan")) other_mode = id;
  }
  if (other_mode.empty()) {
    std::cout << "[ skipped  ] " << agent.name << ": set_mode; its session offers no other mode (" << mode.dump()
              << ")\n";
  } else {
    json set = AskControl(env_, "c1", "k-mode", "set_mode", {{"mode_id", other_mode}});
    ASSERT_FALSE(set.is_null());
    EXPECT_FALSE(set.contains("error")) << set.dump();
    EXPECT_EQ(set["payload"].value("current_mode_id", ""), other_mode) << set.dump();
    EXPECT_EQ(set["payload"].value("acp_session_id", ""), session) << set.dump();
  }

  // The model: any other value of the option of category "model".
  json options = LastOfKind(updates, "config_options").value("config_options", json::array());
  json model_option = OptionOf(options, "model");
  std::string other_model;
  for (const auto& v : model_option.is_null() ? std::vector<std::string>{} : SelectValues(model_option)) {
    if (v != Str(model_option, "currentValue") && other_model.empty()) other_model = v;
  }
  if (other_model.empty()) {
    std::cout << "[ skipped  ] " << agent.name << ": set_config_option; no other model is offered\n";
  } else {
    json set = AskControl(env_, "c1", "k-model", "set_config_option",
                          {{"config_id", Str(model_option, "id")}, {"value", other_model}});
    ASSERT_FALSE(set.is_null());
    EXPECT_FALSE(set.contains("error")) << set.dump();
    json now = OptionOf(set["payload"].value("config_options", json::array()), "model");
    EXPECT_EQ(Str(now, "currentValue"), other_model) << set.dump();
  }

  // A new agent process, as when the session was started somewhere else
  // (in a terminal, say).
  ASSERT_NO_FATAL_FAILURE(RestartServe());

  // The agent's sessions: the turn's is among those of the directory.
  if (!caps.value("list", false)) {
    std::cout << "[ skipped  ] " << agent.name << ": list_sessions; the agent does not offer session/list\n";
  } else {
    json listed = AskControl(env_, "c2", "k-list", "list_sessions", {{"cwd", env_.workDir()}});
    ASSERT_FALSE(listed.is_null());
    EXPECT_FALSE(listed.contains("error")) << listed.dump();
    std::set<std::string> ids;
    for (const auto& x : listed["payload"].value("sessions", json::array())) ids.insert(Str(x, "acp_session_id"));
    EXPECT_TRUE(ids.count(session)) << session << " not in " << listed.dump();
  }

  // The session opened in a conversation: loaded, the agent replays the
  // turn (the question and the answer) before the control_result.
  if (!caps.value("load", false) && !caps.value("resume", false)) {
    std::cout << "[ skipped  ] " << agent.name << ": open_session; the agent offers neither load nor resume\n";
    return;
  }
  json opened =
      AskControl(env_, "c2", "k-open", "open_session", {{"acp_session_id", session}, {"cwd", env_.workDir()}});
  ASSERT_FALSE(opened.is_null());
  if (!agent.open_refusal.empty()) {
    // The agent's refusal reaches the platform as the request's failure.
    EXPECT_EQ(opened["payload"], json({{"request", "open_session"}})) << opened.dump();
    EXPECT_NE(opened.value("error", "").find(agent.open_refusal), std::string::npos) << opened.dump();
    return;
  }
  EXPECT_FALSE(opened.contains("error")) << opened.dump();
  EXPECT_EQ(opened["payload"].value("acp_session_id", ""), session) << opened.dump();
  if (!caps.value("load", false)) return;  // resume replays nothing
  std::string user, answer;
  for (const auto& p : env_.TurnMessages("k-open")) {
    const json& u = p.envelope.value("payload", json::object());
    if (p.envelope.value("type", "") != "update") continue;
    if (u.value("kind", "") == "user_chunk") user += u.value("text", "");
    if (u.value("kind", "") == "message_chunk") answer += u.value("text", "");
  }
  std::cout << "[ bus      ] " << agent.name << ": replayed " << user.size() << " bytes of the user's, "
            << answer.size() << " of the agent's\n";
  EXPECT_NE(user.find(kQuestion), std::string::npos) << user;
  EXPECT_NE(answer.find(kFinalText), std::string::npos) << answer;
}

// A prompt with attachments (protocol 2): an image and an embedded text
// file reach the model in the agent's request, where the agent takes them;
// an attachment kind the agent does not take is refused before the agent
// sees the prompt.
TEST_P(RealAgentTest, AttachmentsReachTheModelOrAreRefused) {
  const RealAgent& agent = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  json info = Discover(env_.nats().URL(), {{"protocol", 2}});
  if (!info.is_object() || info.value("protocol", 0) != 2) GTEST_SKIP() << "the bridge does not speak protocol 2";
  const json takes = info.value("prompt_capabilities", json::object());
  model_.SetScript({.final_text = kFinalText});

  // A 1x1 PNG, and a text file whose words appear nowhere else.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const std::string notes = "Marmalade quokkas count seventeen lanterns.";
  // One turn for each, so that the request that carries it is that turn's.
  struct Attached {
    const char* capability;
    json attachment;
    std::string marker;  // what of it the model's request must hold
  };
  const Attached kinds[] = {
      {"image", {{"type", "image"}, {"mime_type", "image/png"}, {"data", png}}, png.substr(0, 40)},
      {"embedded_context",
       {{"type", "resource"},
        {"uri", "file://" + env_.workDir() + "/notes.txt"},
        {"mime_type", "text/plain"},
        {"text", notes}},
       notes},
  };
  for (const auto& k : kinds) {
    if (!takes.value(k.capability, false)) continue;
    SCOPED_TRACE(k.capability);
    const size_t from = model_.Exchanges().size();
    const std::string turn = std::string("with-") + k.capability;
    env_.SendPrompt("c1", turn, "What does the attachment show?",
                    {{"protocol", 2}, {"attachments", json::array({k.attachment})}});
    json result = env_.WaitResult(turn, 90s);
    ASSERT_FALSE(result.is_null()) << "no result; log:\n" << ReadFile(env_.logPath());
    EXPECT_FALSE(result.contains("error")) << result.dump();
    bool seen = false;
    const auto exchanges = model_.Exchanges();
    for (size_t i = from; i < exchanges.size(); ++i)
      seen = seen || exchanges[i].body.find(k.marker) != std::string::npos;
    std::cout << "[ checked  ] " << agent.name << ": the model saw the " << k.capability << ": "
              << (seen ? "yes" : "no") << "\n";
    EXPECT_TRUE(seen) << "no model request carried the attachment";
  }
  const std::string log = ReadFile(env_.logPath());
  EXPECT_EQ(log.find(notes), std::string::npos) << "the attached file is in the log";
  EXPECT_EQ(log.find(png.substr(0, 40)), std::string::npos) << "the attached image is in the log";

  // A kind the agent does not take: the prompt's failure says so.
  for (const char* kind : {"audio", "image"}) {
    if (takes.value(kind, false)) continue;
    const std::string turn = std::string("refused-") + kind;
    env_.SendPrompt(
        "c1", turn, "Listen to this.",
        {{"protocol", 2},
         {"attachments", {{{"type", kind}, {"mime_type", std::string(kind) + "/wav"}, {"data", "UklGRg=="}}}}});
    json refused = env_.WaitResult(turn, 30s);
    ASSERT_FALSE(refused.is_null());
    EXPECT_TRUE(refused.value("error", "").ends_with(std::string("agent does not accept ") + kind + " attachments"))
        << refused.dump();
  }
}

// A platform of the original messages goes on in an agent session after
// serve restarted (a new agent process): the bridge loads the session and
// the agent sends the model the earlier turn with the new question; an
// agent that cannot load it gets a new session instead.
TEST_P(RealAgentTest, TurnGoesOnInItsSessionAfterARestart) {
  const RealAgent& agent = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  constexpr const char* kFirst = "Remember the word periwinkle.";
  constexpr const char* kSecond = "Which word did I ask you to remember?";
  model_.SetScript({.final_text = kFinalText});
  env_.SendPrompt("c1", "t1", kFirst);
  json first = env_.WaitResult("t1", 90s);
  ASSERT_FALSE(first.is_null()) << "no result; log:\n" << ReadFile(env_.logPath());
  json started = env_.WaitType("t1", "session_started", 1s);
  ASSERT_FALSE(started.is_null());
  const std::string session = started["payload"].value("acp_session_id", "");

  ASSERT_NO_FATAL_FAILURE(RestartServe());

  const size_t from = model_.Exchanges().size();
  const auto start = Clock::now();
  env_.SendPrompt("c1", "t2", kSecond, {{"acp_session_id", session}});
  json second = env_.WaitResult("t2", 90s);
  ASSERT_FALSE(second.is_null()) << "no result; log:\n" << ReadFile(env_.logPath());
  EXPECT_FALSE(second.contains("error")) << second.dump();
  json restarted = env_.WaitType("t2", "session_started", 1s);
  bool history = false;
  const auto exchanges = model_.Exchanges();
  for (size_t i = from; i < exchanges.size(); ++i) {
    const std::string& body = exchanges[i].body;
    history = history || (body.find(kFirst) != std::string::npos && body.find(kSecond) != std::string::npos);
  }
  std::cout << "[ figures  ] " << agent.name << ": the turn in the loaded session answered after "
            << Seconds(Clock::now() - start) << " s; "
            << (restarted.is_null() ? "same session" : "new session " + restarted.dump())
            << "; the model saw the earlier turn: " << (history ? "yes" : "no") << "\n";
  if (!agent.open_refusal.empty()) {
    // The load fails: the turn runs in a new session, without the history.
    ASSERT_FALSE(restarted.is_null()) << "no new session after the failed load";
    EXPECT_NE(restarted["payload"].value("acp_session_id", ""), session);
    EXPECT_EQ(env_.LogWith("acp: session/load failed; starting a new session").size(), 1u);
    return;
  }
  EXPECT_TRUE(restarted.is_null()) << "a new session instead of the loaded one: " << restarted.dump();
  EXPECT_TRUE(history) << "no model request of the turn carried the earlier question";
}

TEST_P(RealAgentTest, HandshakeRefusedModelCancelAndShutdown) {
  const RealAgent& agent = GetParam();
  // Start-up: handshake and sign-in.
  ASSERT_NO_FATAL_FAILURE(StartServe());
  auto signed_in = env_.LogWith("acp: signed in");
  if (agent.auth_method.empty()) {
    EXPECT_TRUE(signed_in.empty());
  } else {
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_EQ(signed_in[0]["auth_method"], agent.auth_method);
  }

  // A model call refused with 401: session/new worked, and the turn ends
  // with an error result that carries the agent's message.
  auto start = Clock::now();
  env_.SendPrompt("c1", "refused", "Say hello.");
  json refused = env_.WaitResult("refused", 180s);
  ASSERT_FALSE(refused.is_null()) << "no result; log:\n" << ReadFile(env_.logPath());
  std::string error = refused.value("error", "");
  std::cout << "[ figures  ] " << agent.name << ": refused model call answered after " << Seconds(Clock::now() - start)
            << " s (" << error << ")\n";
  EXPECT_FALSE(refused.contains("payload")) << refused.dump();
  EXPECT_TRUE(error.starts_with("acp prompt: ")) << error;
  EXPECT_NE(error.find(agent.refusal.empty() ? ModelStandIn::kRefusal : agent.refusal), std::string::npos) << error;
  EXPECT_FALSE(model_.Requests().empty());

  // A model that never answers: the turn waits on it until a cancel from
  // the bus ends it.
  model_.SetMode(ModelStandIn::Mode::kSilent);
  env_.SendPrompt("c2", "silent", "Say hello.");
  ASSERT_TRUE(model_.WaitSilentRequests(1, 120s)) << "the agent never called the model";
  start = Clock::now();
  env_.SendInput("c2", {{"message_id", "cancel-1"}, {"turn_id", "silent"}, {"type", "cancel"}});
  json cancelled = env_.WaitResult("silent", 30s);
  ASSERT_FALSE(cancelled.is_null()) << "the cancel did not end the turn";
  std::cout << "[ figures  ] " << agent.name << ": cancel to result " << Seconds(Clock::now() - start) << " s ("
            << cancelled.dump() << ")\n";

  // A turn waiting at its permission question: a cancel from the bus ends
  // it, and the file is not written.
  const std::string file = env_.workDir() + "/never.txt";
  if (agent.overwrites) WriteFile(file, kOldContent);
  model_.SetScript({.calls = agent.write_calls(file), .final_text = kFinalText});
  env_.SendPrompt("c3", "asking", "Write a greeting file in the working directory.");
  json asked = env_.WaitType("asking", "permission_request", 90s);
  ASSERT_FALSE(asked.is_null()) << "no permission request; log:\n" << ReadFile(env_.logPath());
  start = Clock::now();
  env_.SendInput("c3", {{"message_id", "cancel-2"}, {"turn_id", "asking"}, {"type", "cancel"}});
  json withdrawn = env_.WaitResult("asking", 30s);
  ASSERT_FALSE(withdrawn.is_null()) << "the cancel did not end the turn";
  std::cout << "[ figures  ] " << agent.name << ": cancel at the permission question to result "
            << Seconds(Clock::now() - start) << " s (" << withdrawn.dump() << ")\n";
  EXPECT_EQ(withdrawn["payload"].value("stop_reason", ""), "cancelled") << withdrawn.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(file), agent.overwrites ? kOldContent : "") << "written after the cancel";

  // SIGTERM: serve ends and takes every process of the agent with it.
  auto processes = Descendants(child_->pid());
  EXPECT_FALSE(processes.empty());
  child_->Signal(SIGTERM);
  auto st = child_->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "serve did not stop after SIGTERM";
  EXPECT_TRUE(st->exited && st->code == 0);
  auto deadline = Clock::now() + 5s;
  std::map<pid_t, std::string> left = processes;
  while (!left.empty() && Clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();) it = Running(it->first) ? std::next(it) : left.erase(it);
    if (!left.empty()) std::this_thread::sleep_for(50ms);
  }
  for (const auto& [pid, name] : left) {
    ADD_FAILURE() << "left running after SIGTERM: " << pid << " " << name;
    ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Npm, RealAgentTest, ::testing::ValuesIn(NpmAgents()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::testsupport
