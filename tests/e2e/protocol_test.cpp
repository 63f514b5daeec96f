// The extensions of protocol 2 (docs/PROTOCOL.md) with the real mirn-acp
// binary, a real nats-server (default 1 MiB maximum payload) and the
// SDK-built test agent: what a conversation gets with and without asking,
// the control messages, attachments, the size bound of forwarded output and
// the extended discovery answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/bridge_env.hpp"
#include "tests/support/bus_request.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Merged into a prompt's payload, this is how a conversation asks for the extensions. Tests copy
// it and add members such as attachments; a prompt sent without it gets the plain translation.
const json kProtocol2 = {{"protocol", 2}};

// Every kind the test agent can stream, in one turn.
constexpr const char* kEveryKind =
    "thought\nplan\nuser_chunk\nmode\ntool_call\ntool_progress\ntool_update in_progress\ntool_output 10\n"
    "info Fix the test\ncommands\nconfig\nmeta_usage\nusage 0.25\nanswer_usage\nsay hi";

// A null `payload` leaves the member out of the envelope altogether, while `json::object()` is
// sent as an empty payload. The refusal "set_mode payload has no mode_id" relies on that
// difference. The message id is derived from the turn, so turn "k1" gives "m-k1".
json ControlMessage(const std::string& turn, const std::string& type, const json& payload = nullptr) {
  json env = {{"message_id", "m-" + turn}, {"turn_id", turn}, {"type", type}};
  if (!payload.is_null()) env["payload"] = payload;
  return env;
}

// The payloads of the updates of `turn`, in arrival order, without those of `skip_kind`.
std::vector<json> UpdatePayloads(BridgeEnv& env, const std::string& turn, const std::string& skip_kind = "") {
  std::vector<json> out;
  for (const auto& m : env.TurnMessages(turn)) {
    // The type is tested first because `m` is const: `operator[]` on a const json needs the key to
    // exist, and a result that carries an error may have no payload. An empty `skip_kind` leaves
    // out no update that has a kind.
    if (m.envelope["type"] != "update" || m.envelope["payload"]["kind"] == skip_kind) continue;
    out.push_back(m.envelope["payload"]);
  }
  return out;
}

// The updates on conversation `conv` that belong to no turn.
std::vector<json> OutsideTurns(BridgeEnv& env, const std::string& conv) {
  std::vector<json> out;
  for (const auto& m : env.Results(conv)) {
    // Whole envelopes are returned here, not payloads as in UpdatePayloads, so callers read
    // `e["payload"]["kind"]` themselves.
    if (m.envelope["turn_id"] == "") out.push_back(m.envelope);
  }
  return out;
}

// Sends a control message on `conv` and waits for its control_result.
json AskControl(BridgeEnv& env, const std::string& conv, const std::string& turn, const std::string& type,
                const json& payload = nullptr) {
  // The answer is found by `turn`, so each request in a test needs a turn id of its own; a reused
  // one could match an earlier answer.
  env.SendInput(conv, ControlMessage(turn, type, payload));
  json answer = env.WaitType(turn, "control_result");
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value. After a timeout the caller goes on with a null answer.
  EXPECT_FALSE(answer.is_null()) << "no control_result for " << type;
  return answer;
}

// Counts the lines of the agent's log whose "method" equals `method`. The file is read from the
// start on each call, so the figure covers the whole test so far, not the time since the last
// call. A line without a method counts as "", and a log that cannot be opened gives 0.
size_t AgentCalls(const BridgeEnv& env, const std::string& method) {
  std::ifstream in(env.agentLog());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += json::parse(line, nullptr, false).value("method", "") == method;
  return n;
}

// The modes the test agent reports for its sessions, as they should reach the conversation. The
// mode "ask" that the agent switches to in kEveryKind is not among them, so a current mode outside
// the list must pass through unchanged.
const json kModes = json::parse(
    R"([{"id":"default","name":"Default"},{"id":"plan","name":"Plan","description":"Plans, changes nothing"}])");

// The expected option list, which differs between tests in its current value alone. `current` is
// spliced into the JSON text without escaping, so it must be free of quotes and backslashes.
json ModelOption(const std::string& current) {
  return json::parse(R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":")" + current +
                     R"(","options":[{"value":"small","name":"Small"},{"value":"large","name":"Large"}]}])");
}

// ------------------------------------------------------------------ what is forwarded

TEST(Protocol, WithoutAskingAConversationGetsTodaysFourKindsOnly) {
  BridgeEnv env;
  auto child = env.StartServing();
  env.SendPrompt("c1", "t1", kEveryKind);
  ASSERT_FALSE(env.WaitResult("t1").is_null());
  // Today's translation, exactly: nothing of the other kinds, no new members.
  const std::vector<json> want = {
      json::parse(R"({"kind":"tool_start","tool_call_id":"t1","title":"Read file","tool_kind":"read"})"),
      json::parse(R"({"kind":"tool_end","tool_call_id":"t1","status":"completed"})"),
      json::parse(R"({"kind":"usage","context_used":1200,"context_size":200000,"cost_usd":0.25})"),
      json::parse(R"({"kind":"message_chunk","text":"hi"})"),
  };
  // Compares number, order and members at once: an additional member such as "status" on
  // tool_start would fail as surely as an additional update. The order of keys inside an object
  // does not matter to json equality.
  EXPECT_EQ(UpdatePayloads(env, "t1"), want);
  auto msgs = env.TurnMessages("t1");
  // Four updates plus the session start and the result make six messages. This is fatal on failure
  // because the next lines index `msgs[4]` and `msgs[5]`.
  ASSERT_EQ(msgs.size(), want.size() + 2);
  // The session start comes after the turn's updates and directly before the result, although the
  // session existed before the first update.
  EXPECT_EQ(msgs[4].envelope["payload"], json::parse(R"({"acp_session_id":"sess-1","cwd":")" + env.workDir() + "\"}"));
  EXPECT_EQ(msgs[5].envelope["payload"], json::parse(R"({"answer":"hi","stop_reason":"end_turn"})"));
  // The agent's commands after session/new, and a mode it sets outside a
  // turn, never reach a conversation that did not ask.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(OutsideTurns(env, "c1").empty());
  // With no message outside the turn, the conversation's total must equal the turn's six. This
  // also catches a stray message that carries some other turn id.
  EXPECT_EQ(env.Results("c1").size(), msgs.size());
  Terminate(*child);
}

TEST(Protocol, AConversationThatAsksGetsEveryKindWithItsMembers) {
  BridgeEnv env;
  auto child = env.StartServing();
  // The same script as in the test above, so the payload member alone accounts for the different
  // outcome.
  env.SendPrompt("c1", "t1", kEveryKind, kProtocol2);
  ASSERT_FALSE(env.WaitResult("t1").is_null());
  // Used twice below: for the commands sent before the session was claimed and for those the
  // script's "commands" line sends. The agent's hint is expected as a flat `input_hint` member.
  const std::string cmds =
      R"([{"name":"review","description":"Review the changes"},{"name":"init","description":"Write AGENTS.md","input_hint":"what to cover"}])";
  // Eighteen updates: three that describe the new session, then one for each of the fifteen lines
  // of kEveryKind. They follow the script's order except for answer_usage, whose figures belong to
  // the prompt's answer and so come after "hi".
  const std::vector<json> want = {
      // The commands the agent sent before its session/new answer, kept
      // until the turn claimed the session; then the session's state from
      // that answer.
      json::parse(R"({"kind":"commands","commands":)" + cmds + "}"),
      {{"kind", "mode"}, {"current_mode_id", "default"}, {"modes", kModes}},
      {{"kind", "config_options"}, {"config_options", ModelOption("small")}},
      json::parse(R"({"kind":"thought_chunk","text":"hmm"})"),
      json::parse(R"({"kind":"plan","entries":[{"content":"step","status":"pending","priority":"high"}]})"),
      json::parse(R"({"kind":"user_chunk","text":"me"})"),
      // A mode update repeats the session's modes.
      {{"kind", "mode"}, {"current_mode_id", "ask"}, {"modes", kModes}},
      json::parse(
          R"({"kind":"tool_start","tool_call_id":"t1","title":"Read file","tool_kind":"read","status":"completed","raw_input":{"path":"/x"}})"),
      json::parse(
          R"({"kind":"tool_update","tool_call_id":"t1","title":"Write hello.txt","status":"in_progress","locations":[{"path":"/w/hello.txt","line":1}],"content":[{"type":"diff","path":"/w/hello.txt","old_text":"hi","new_text":"hello"}],"raw_input":{"file_path":"/w/hello.txt"}})"),
      json::parse(R"({"kind":"tool_update","tool_call_id":"t1","status":"in_progress"})"),
      json::parse(
          R"({"kind":"tool_end","tool_call_id":"t1","status":"completed","content":[{"type":"text","text":"oooooooooo"}],"raw_output":{"exit_code":0}})"),
      json::parse(R"({"kind":"session_info","title":"Fix the test","updated_at":"2027-01-04T10:00:00Z"})"),
      json::parse(R"({"kind":"commands","commands":)" + cmds + "}"),
      {{"kind", "config_options"}, {"config_options", ModelOption("small")}},
      json::parse(R"({"kind":"usage","input_tokens":10,"output_tokens":5})"),
      json::parse(
          R"({"kind":"usage","context_used":1200,"context_size":200000,"cost_usd":0.25,"cost_currency":"USD"})"),
      json::parse(R"({"kind":"message_chunk","text":"hi"})"),
      // The prompt answer's usage, just before the session start and the result.
      json::parse(
          R"({"kind":"usage","input_tokens":1523,"output_tokens":211,"cached_read_tokens":1024,"total_tokens":1734})"),
  };
  std::vector<json> updates = UpdatePayloads(env, "t1");
  EXPECT_EQ(updates, want);
  // The early commands were sent before any turn had the session. They must be delivered inside
  // t1, not as an update with an empty turn id.
  EXPECT_TRUE(OutsideTurns(env, "c1").empty());
  auto msgs = env.TurnMessages("t1");
  // Counted from the end, so this holds however many updates come before it.
  EXPECT_EQ(msgs[msgs.size() - 2].envelope["type"], "session_started");
  EXPECT_EQ(msgs.back().envelope["payload"]["answer"], "hi") << "thoughts and history are not the answer";
  Terminate(*child);
}

TEST(Protocol, AToolOutputOverTheBusLimitIsCutAndTheTurnGoesOnWhole) {
  BridgeEnv env;  // 1 MiB maximum payload
  auto child = env.StartServing();
  // The output of 3,000,000 bytes is nearly three times the 1,048,576 the bus takes. The text on
  // either side shows whether the turn survives the cut.
  env.SendPrompt("c1", "t1", "say before\ntool_output 3000000\nsay after", kProtocol2);
  json result = env.WaitResult("t1", 60s);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["payload"]["answer"], "beforeafter");
  std::vector<json> ends;
  for (const json& u : UpdatePayloads(env, "t1")) {
    if (u["kind"] == "tool_end") ends.push_back(u);
  }
  ASSERT_EQ(ends.size(), 1u) << "the output is cut, not dropped";
  const std::string text = ends[0]["content"][0]["text"];
  // The text must stay below the limit by itself, since the envelope and the other members share
  // the same message. The lower bound of 1,000,000 on the next line keeps the cut from being
  // needlessly deep.
  EXPECT_LT(text.size(), 1048576u);
  EXPECT_GT(text.size(), 1000000u) << "cut to what fits, not to nothing";
  const std::string marker = " bytes not shown]";
  ASSERT_TRUE(text.ends_with(marker)) << text.substr(text.size() - 60);
  // Searched from the end, because the marker closes the text. The number starts six characters
  // later, the length of "[cut: ", and `stoul` stops at the blank after the digits.
  const size_t at = text.rfind("[cut: ");
  ASSERT_NE(at, std::string::npos);
  const size_t cut = std::stoul(text.substr(at + 6));
  // What is kept, then "\n… [cut: N", where "\n… " is five bytes.
  EXPECT_EQ(at - 5 + cut, 3000000u) << "the marker counts what is not shown";
  EXPECT_EQ(ends[0]["raw_output"], json::parse(R"({"exit_code":0})")) << "what is small stays whole";
  auto warn = env.LogWith("update larger than the bus's maximum payload; its long texts cut");
  // Exactly one warning: the turn's other messages fit and must not be reported as cut.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["kind"], "tool_end");
  EXPECT_EQ(warn[0]["turn_id"], "t1");
  Terminate(*child);
}

// ------------------------------------------------------------------ control messages

TEST(Protocol, SetModeAndSetConfigOptionRoundTrip) {
  BridgeEnv env;
  auto child = env.StartServing();
  // Creates the session sess-1 that the control messages below apply to; without it they would be
  // refused for want of a session.
  env.SendPrompt("c1", "t1", "say hi", kProtocol2);
  ASSERT_FALSE(env.WaitResult("t1").is_null());

  json mode = AskControl(env, "c1", "k1", "set_mode", {{"mode_id", "plan"}});
  EXPECT_FALSE(mode.contains("error")) << mode;
  EXPECT_EQ(mode["payload"],
            json::parse(R"({"request":"set_mode","acp_session_id":"sess-1","current_mode_id":"plan"})"));
  // The agent's own word on the change comes outside any turn.
  json mode_update;
  // The update has no turn to wait for and may arrive before or after the control_result, so it is
  // polled for, at most 100 times 50 ms, about five seconds. If it does not come, `mode_update`
  // stays null and the comparison below fails.
  for (int i = 0; i < 100 && mode_update.is_null(); ++i) {
    for (const json& e : OutsideTurns(env, "c1")) {
      if (e["payload"]["kind"] == "mode") mode_update = e["payload"];
    }
    if (mode_update.is_null()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(mode_update, (json{{"kind", "mode"}, {"current_mode_id", "plan"}, {"modes", kModes}}));

  // The answer carries the full option list with the new current value, not just the option that
  // changed.
  json model = AskControl(env, "c1", "k2", "set_config_option", {{"config_id", "model"}, {"value", "large"}});
  EXPECT_FALSE(model.contains("error")) << model;
  EXPECT_EQ(
      model["payload"],
      (json{{"request", "set_config_option"}, {"acp_session_id", "sess-1"}, {"config_options", ModelOption("large")}}));

  // Refusals, each a control_result with the request and the reason.
  struct Case {
    std::string type;
    json payload;
    std::string error;
  };
  // The conversation has a session by now, so each case fails for its own reason. `error` is
  // matched as a prefix, since the text after "acp session/set_mode: " or "decode ...: " comes
  // from further down. The sess-404 case shows that a session id in the payload is used in place
  // of the conversation's own.
  const std::vector<Case> refused = {
      {"set_mode", {{"mode_id", "nope"}}, "acp session/set_mode: "},
      {"set_mode", json::object(), "set_mode payload has no mode_id"},
      {"set_config_option", {{"config_id", "model"}}, "set_config_option payload has no value"},
      {"set_config_option", {{"config_id", "model"}, {"value", 3}}, "decode set_config_option payload: "},
      {"set_mode", {{"mode_id", "plan"}, {"acp_session_id", "sess-404"}}, "acp session/set_mode: "},
      {"list_sessions", {{"cwd", "relative"}}, "working directory \"relative\" is not absolute"},
  };
  int n = 0;
  for (const Case& c : refused) {
    const std::string turn = "r" + std::to_string(n++);
    json answer = AskControl(env, "c1", turn, c.type, c.payload);
    // A refused request echoes its name and nothing else: no session id and no state that could be
    // taken for a success.
    EXPECT_EQ(answer["payload"], (json{{"request", c.type}})) << c.type << " " << c.payload;
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << c.payload << ": " << answer;
  }
  // One log entry for each refusal. The two successful changes above must not add to the count.
  EXPECT_EQ(env.LogWith("control message failed").size(), refused.size());
  Terminate(*child);
}

TEST(Protocol, AControlMessageForAConversationWithoutASessionGetsAClearError) {
  BridgeEnv env;
  auto child = env.StartServing();
  for (const std::string type : {"set_mode", "set_config_option", "close_session"}) {
    // Holds the members of all the types tried, so that a missing member cannot be the reason for
    // the refusal.
    json payload = {{"mode_id", "plan"}, {"config_id", "model"}, {"value", "large"}};
    json answer = AskControl(env, "c9", "k-" + type, type, payload);
    EXPECT_EQ(answer["error"], "conversation c9 has no agent session: send a prompt or open_session first") << type;
    EXPECT_EQ(answer["payload"]["request"], type);
  }
  // One that needs no session is answered all the same.
  json listed = AskControl(env, "c9", "k-list", "list_sessions");
  EXPECT_FALSE(listed.contains("error")) << listed;
  Terminate(*child);
}

TEST(Protocol, AListedSessionOpensWithItsHistoryAndCloses) {
  BridgeEnv env;
  auto child = env.StartServing();
  json listed = AskControl(env, "c1", "k1", "list_sessions", {{"cwd", "/old"}});
  EXPECT_EQ(
      listed["payload"],
      json::parse(
          R"({"request":"list_sessions","sessions":[{"acp_session_id":"old-1","cwd":"/old","title":"Started in a terminal","updated_at":"2027-01-03T18:02:11Z"}]})"));

  // The session is opened in the bridge's working directory although it was listed under "/old":
  // the requested directory is the one reported back.
  json opened = AskControl(env, "c1", "k2", "open_session", {{"acp_session_id", "old-1"}, {"cwd", env.workDir()}});
  EXPECT_EQ(opened["payload"],
            (json{{"request", "open_session"}, {"acp_session_id", "old-1"}, {"cwd", env.workDir()}}));
  // The transcript, in order, then the session's state, then the answer.
  const std::vector<json> history = {
      json::parse(R"({"kind":"user_chunk","text":"earlier question"})"),
      json::parse(R"({"kind":"thought_chunk","text":"thinking back"})"),
      json::parse(
          R"({"kind":"tool_start","tool_call_id":"h1","title":"Read notes","tool_kind":"read","status":"completed"})"),
      json::parse(R"({"kind":"message_chunk","text":"earlier answer"})"),
      {{"kind", "mode"}, {"current_mode_id", "default"}, {"modes", kModes}},
      {{"kind", "config_options"}, {"config_options", ModelOption("small")}},
  };
  // Replayed history carries the turn id of the open_session request, so a client can tell it from
  // the output of a later prompt.
  EXPECT_EQ(UpdatePayloads(env, "k2"), history);
  EXPECT_EQ(env.TurnMessages("k2").back().envelope["type"], "control_result");

  // It is the conversation's session now: a control message without a
  // session id applies to it, and a prompt goes on in it without loading it again.
  json mode = AskControl(env, "c1", "k3", "set_mode", {{"mode_id", "plan"}});
  EXPECT_EQ(mode["payload"]["acp_session_id"], "old-1") << mode;
  env.SendPrompt("c1", "t1", "say more", {{"protocol", 2}, {"acp_session_id", "old-1"}});
  json result = env.WaitResult("t1");
  EXPECT_EQ(result["payload"]["answer"], "more");
  // Still one: the load made by open_session. Naming the session in the prompt did not cause a
  // second.
  EXPECT_EQ(AgentCalls(env, "session/load"), 1u);

  // A session another conversation has open is loaded again for its
  // history, and moves to the conversation that opened it.
  json reopened = AskControl(env, "c2", "k6", "open_session", {{"acp_session_id", "old-1"}});
  EXPECT_EQ(reopened["payload"]["cwd"], env.workDir()) << "where it was open";
  std::vector<json> again = UpdatePayloads(env, "k6");
  // Fatal, because the two entries are indexed next. Only the start of the replay is compared,
  // which is now the exchange of turn t1 in place of the old transcript.
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0], json::parse(R"({"kind":"user_chunk","text":"say more"})"));
  EXPECT_EQ(again[1], json::parse(R"({"kind":"message_chunk","text":"more"})"));
  // The move takes the session away from c1, which is then in the same position as a conversation
  // that never had one.
  json moved = AskControl(env, "c1", "k7", "set_mode", {{"mode_id", "plan"}});
  EXPECT_EQ(moved["error"], "conversation c1 has no agent session: send a prompt or open_session first");

  // Sent without a payload, so it closes the session c2 currently holds. The set_mode after it
  // shows that the conversation has let go of it too.
  json closed = AskControl(env, "c2", "k4", "close_session");
  EXPECT_EQ(closed["payload"], json::parse(R"({"request":"close_session","acp_session_id":"old-1"})"));
  EXPECT_EQ(AgentCalls(env, "session/close"), 1u);
  json after = AskControl(env, "c2", "k5", "set_mode", {{"mode_id", "plan"}});
  EXPECT_EQ(after["error"], "conversation c2 has no agent session: send a prompt or open_session first");
  Terminate(*child);
}

TEST(Protocol, AnAgentThatOnlyResumesOpensWithoutHistory) {
  BridgeEnv env;
  // The configuration is written before StartServing so that the bridge starts with this agent's
  // settings.
  env.WriteConfig(env.TestAgentYaml({"ACP_TEST_RESUME_ONLY=1"}));
  auto child = env.StartServing();
  json opened = AskControl(env, "c1", "k1", "open_session", {{"acp_session_id", "old-1"}});
  EXPECT_EQ(opened["payload"],
            (json{{"request", "open_session"}, {"acp_session_id", "old-1"}, {"cwd", env.workDir()}}));
  const std::vector<json> state = {
      {{"kind", "mode"}, {"current_mode_id", "default"}, {"modes", kModes}},
      {{"kind", "config_options"}, {"config_options", ModelOption("small")}},
  };
  EXPECT_EQ(UpdatePayloads(env, "k1"), state) << "no history, the session's state";
  EXPECT_EQ(AgentCalls(env, "session/resume"), 1u);
  EXPECT_EQ(AgentCalls(env, "session/load"), 0u);
  // Open already, it is not resumed again; closed, the agent is not asked
  // (it offers no session/close).
  json again = AskControl(env, "c2", "k2", "open_session", {{"acp_session_id", "old-1"}});
  EXPECT_FALSE(again.contains("error")) << again;
  EXPECT_EQ(AgentCalls(env, "session/resume"), 1u);
  json closed = AskControl(env, "c2", "k3", "close_session");
  // The close succeeds on the bridge's side and names the session, even though the agent was not
  // asked.
  EXPECT_EQ(closed["payload"]["acp_session_id"], "old-1");
  EXPECT_EQ(AgentCalls(env, "session/close"), 0u);
  Terminate(*child);
}

TEST(Protocol, AControlResultTooLargeForTheBusSaysSo) {
  BridgeEnv env;  // 1 MiB maximum payload
  env.WriteConfig(env.TestAgentYaml({"ACP_TEST_MANY_SESSIONS=2000"}));
  auto child = env.StartServing();
  json listed = AskControl(env, "c1", "k1", "list_sessions");
  // The oversized list is replaced by an error under the same request name, so the caller still
  // gets an answer instead of waiting for one.
  EXPECT_EQ(listed["payload"], (json{{"request", "list_sessions"}}));
  const std::string error = listed.value("error", "");
  // The actual size stands between the two matched ends and is left open, as it depends on how the
  // 2000 sessions are written out.
  EXPECT_TRUE(error.starts_with("control_result of ")) << error;
  EXPECT_TRUE(error.ends_with(" bytes exceeds the bus's maximum payload of 1048576 bytes")) << error;
  // Filtered, the list fits.
  json old = AskControl(env, "c1", "k2", "list_sessions", {{"cwd", "/old"}});
  EXPECT_EQ(old["payload"]["sessions"].size(), 1u) << old;
  Terminate(*child);
}

TEST(Protocol, ControlMessagesWaitForTheConversationsEarlierTurn) {
  BridgeEnv env;
  auto child = env.StartServing();
  // A finished first turn gives the conversation its session. The mode change below can then be
  // held up by t2 alone, not refused for lack of a session.
  env.SendPrompt("c1", "t1", "say hi", kProtocol2);
  ASSERT_FALSE(env.WaitResult("t1").is_null());
  // A turn that runs until cancelled, then a mode change sent behind it.
  env.SendPrompt("c1", "t2", "slow", {{"protocol", 2}, {"acp_session_id", "sess-1"}});
  env.SendInput("c1", ControlMessage("k1", "set_mode", {{"mode_id", "plan"}}));
  std::this_thread::sleep_for(500ms);
  // Absence can only be checked after a wait; half a second is ample for the change to be applied
  // if it did not queue behind t2.
  EXPECT_TRUE(env.TurnMessages("k1").empty()) << "applied while the earlier turn ran";
  // A cancel must not queue as the mode change does: it has to reach the running turn, or t2 would
  // not end and k1 would stay blocked behind it.
  env.SendInput("c1", Cancel("t2"));
  ASSERT_FALSE(env.WaitResult("t2").is_null());
  json mode = env.WaitType("k1", "control_result");
  EXPECT_EQ(mode["payload"]["current_mode_id"], "plan") << mode;
  Terminate(*child);
}

// ------------------------------------------------------------------ attachments

TEST(Protocol, AttachmentsBecomeContentBlocks) {
  BridgeEnv env;
  auto child = env.StartServing();
  json payload = kProtocol2;
  payload["attachments"] = json::parse(R"([
    {"type":"image","mime_type":"image/png","data":"iVBORw0KGgo="},
    {"type":"resource","uri":"file:///w/a.txt","mime_type":"text/plain","text":"hello"},
    {"type":"resource_link","uri":"file:///w/b.txt","name":"b.txt"}])");
  env.SendPrompt("c1", "t1", "blocks", payload);
  json result = env.WaitResult("t1");
  // The agent answers with the blocks it received, so this shows both the order and the
  // translation: the prompt's text comes first, then the attachments in the order they were given.
  EXPECT_EQ(
      result["payload"]["answer"],
      "blocks:text;image(image/png,iVBORw0KGgo=);resource(file:///w/a.txt,hello);resource_link(file:///w/b.txt,b.txt)");

  // Incomplete or unknown attachments are refused before the agent sees them.
  const std::vector<std::pair<json, std::string>> bad = {
      {json::parse(R"([{"type":"image","data":"iVBORw0KGgo="}])"),
       "acp prompt: attachment 1: image needs mime_type and data"},
      {json::parse(R"([{"type":"resource_link","name":"x"}])"), "acp prompt: attachment 1: resource_link needs a uri"},
      {json::parse(R"([{"type":"video","uri":"x"}])"), "acp prompt: attachment 1: unknown type \"video\""},
  };
  int n = 0;
  // Attachments are numbered from one in the errors, so a list with a single bad entry reports
  // "attachment 1".
  for (const auto& [attachments, error] : bad) {
    const std::string turn = "bad" + std::to_string(n++);
    json p = kProtocol2;
    p["attachments"] = attachments;
    env.SendPrompt("c1", turn, "blocks", p);
    EXPECT_EQ(env.WaitResult(turn).value("error", ""), error) << attachments;
  }
  // One prompt call, the good turn t1. The three bad turns ended in the bridge.
  EXPECT_EQ(AgentCalls(env, "session/prompt"), 1u);
  Terminate(*child);
}

TEST(Protocol, AnImageForAnAgentThatTakesNoneIsRefused) {
  BridgeEnv env;
  env.WriteConfig(env.TestAgentYaml({"ACP_TEST_NO_IMAGES=1"}));
  auto child = env.StartServing();
  json payload = kProtocol2;
  payload["attachments"] = json::parse(R"([{"type":"image","mime_type":"image/png","data":"iVBORw0KGgo="}])");
  env.SendPrompt("c1", "t1", "blocks", payload);
  json result = env.WaitResult("t1");
  EXPECT_EQ(result.value("error", ""), "acp prompt: agent does not accept image attachments") << result;
  EXPECT_FALSE(result.contains("payload"));
  // The refusal is made before anything is sent, so the agent does not see even the text part of
  // the prompt.
  EXPECT_EQ(AgentCalls(env, "session/prompt"), 0u);
  // A resource link needs no capability.
  payload["attachments"] = json::parse(R"([{"type":"resource_link","uri":"file:///w/b.txt"}])");
  env.SendPrompt("c1", "t2", "blocks", payload);
  // The link was sent without a name, so its uri stands in as the name and appears twice.
  EXPECT_EQ(env.WaitResult("t2")["payload"]["answer"], "blocks:text;resource_link(file:///w/b.txt,file:///w/b.txt)");
  Terminate(*child);
}

// ------------------------------------------------------------------ discovery

TEST(Protocol, DiscoveryAnswersWhatTheRequestAsksFor) {
  BridgeEnv env;
  auto child = env.StartServing();
  const std::string subject = "mirn.acp.u1.discover";
  // An empty body, an object without the member, text that is not JSON and an explicit 1 must all
  // get the plain answer; a body that does not parse is no reason to stay silent.
  for (const std::string body : {"", "{}", "not json", R"({"protocol":1})"}) {
    auto answers = GatherAnswers(env.nats().URL(), subject, 1, 15s, body);
    ASSERT_EQ(answers.size(), 1u) << body;
    json today = json::parse(answers[0]);
    EXPECT_FALSE(today.contains("protocol")) << body << ": " << answers[0];
    EXPECT_EQ(today["bridge_id"], "b1");
    // Checked on the raw text, because parsing into json loses the order in which the members were
    // sent.
    EXPECT_TRUE(answers[0].starts_with(R"({"bridge_id":"b1","profile":"test",)")) << answers[0];
  }
  auto answers = GatherAnswers(env.nats().URL(), subject, 1, 15s, R"({"protocol":2})");
  ASSERT_EQ(answers.size(), 1u);
  json extended = json::parse(answers[0]);
  EXPECT_EQ(extended["protocol"], 2);
  EXPECT_EQ(extended["bridge_id"], "b1");
  EXPECT_EQ(extended["extensions"], json::parse(R"(["updates","control","attachments"])"));
  EXPECT_EQ(extended["agent_info"],
            json::parse(R"({"name":"mirn-test-agent","title":"Test agent","version":"1.0.0"})"));
  // These flags agree with what other tests rely on: the default agent takes images, and it loads,
  // lists and closes sessions but does not resume them.
  EXPECT_EQ(extended["prompt_capabilities"], json::parse(R"({"image":true,"audio":false,"embedded_context":true})"));
  EXPECT_EQ(extended["session_capabilities"], json::parse(R"({"load":true,"list":true,"resume":false,"close":true})"));
  Terminate(*child);
}

}  // namespace
}  // namespace mirn::testsupport
