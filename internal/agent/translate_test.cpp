/*
 * Feeds hand-written agent JSON to the translation functions and compares what comes back, largely
 * as serialized text, so member names, their order and the absence of empty members are pinned
 * along with the values. Notifications go through Translated, which turns a result or an error
 * into one string that a table row can state. The update tables run shared sample messages under
 * protocol 1 and protocol 2, so the same input shows what each protocol forwards. The remaining
 * tests cover answers to requests, where wrongly typed members are ignored by some functions and
 * reported as errors by others. No state passes between tests.
 */
#include "internal/agent/translate.hpp"

#include <gtest/gtest.h>

namespace mirn::agent {
namespace {

using nlohmann::json;

// The records of one notification, each as its JSON, one a line.
std::string Translated(const std::string& update, bool extended, std::span<const acp::SessionMode> modes = {}) {
  // The update is spliced in as raw text, so it must itself be valid JSON; json::parse throws
  // otherwise and the test fails before translation. The braces fill UpdateContext in member
  // order: extended, then modes.
  auto r = TranslateUpdate(json::parse(R"({"sessionId":"s1","update":)" + update + "}"), {extended, modes});
  // An error becomes text with a fixed prefix, so a table row that expects records shows the
  // message when the translation fails.
  if (!r) return "error: " + r.error().message();
  std::string out;
  // One line per record makes both the count and the order visible. No records give "", which is
  // how the tables say that nothing is forwarded.
  for (const auto& u : *r) out += acp::ToJSON(u) + "\n";
  return out;
}

// Shaped like what the agents send (trimmed): Claude Code titles a write
// "Preparing file…" and sends its real title, path and diff only in an
// update without status; qwen reports tokens in _meta.usage of an empty
// chunk; codex sends its plan whole each time.
const std::string kClaudeToolCall =
    R"({"sessionUpdate":"tool_call","toolCallId":"toolu_01","title":"Preparing file…","kind":"edit","status":"pending",)"
    R"("rawInput":{},"content":[],"locations":[],"_meta":{"claudeCode":{"toolName":"Write"}}})";
// Without a status this is neither a start nor an end: protocol 1 expects nothing for it, protocol
// 2 a tool_update. The null oldText has no counterpart in the expected diff, which carries only
// new_text.
const std::string kClaudeToolDetails =
    R"({"sessionUpdate":"tool_call_update","toolCallId":"toolu_01","title":"Write hello.txt","kind":"edit",)"
    R"("rawInput":{"file_path":"/w/hello.txt","content":"hello\n"},)"
    R"("content":[{"type":"diff","path":"/w/hello.txt","oldText":null,"newText":"hello\n"}],)"
    R"("locations":[{"path":"/w/hello.txt"}],"_meta":{"claudeCode":{"toolName":"Write"}}})";
// The completed status is what makes this a tool_end. It brings no title, so the expected record
// has none either; the title is not carried over from the earlier messages of the same call.
const std::string kClaudeToolDone =
    R"({"sessionUpdate":"tool_call_update","toolCallId":"toolu_01","status":"completed",)"
    R"("rawOutput":{"type":"create","filePath":"/w/hello.txt"},)"
    R"("content":[{"type":"content","content":{"type":"text","text":"File created"}}]})";
// The empty text yields no message_chunk under either protocol. Protocol 2 still expects one usage
// record from the same notification, so an empty chunk cannot simply be skipped before its _meta
// is read.
const std::string kQwenUsageChunk =
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},)"
    R"("_meta":{"usage":{"inputTokens":1200,"outputTokens":35,"totalTokens":1235,"thoughtTokens":12,"cachedReadTokens":800},"durationMs":912}})";
// Two entries with different statuses show that the order of the entries is kept. Protocol 1
// expects nothing for a plan.
const std::string kCodexPlan =
    R"({"sessionUpdate":"plan","entries":[{"content":"Inspect the repository","priority":"medium","status":"completed"},)"
    R"({"content":"Write hello.txt","priority":"medium","status":"in_progress"}]})";
// Protocol 1 publishes the amount as cost_usd and leaves the currency out; protocol 2 adds
// cost_currency to the same members.
const std::string kClaudeUsage =
    R"({"sessionUpdate":"usage_update","used":23574,"size":200000,"cost":{"amount":0.0421,"currency":"USD"}})";
// One command has an input hint and the other has none, so the expected output shows input_hint
// both present and left out.
const std::string kClaudeCommands =
    R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"Review a pull request",)"
    R"("input":{"hint":"pr number"}},{"name":"compact","description":"Clear history but keep a summary"}]})";

// Protocol 1 is today's translation exactly: the same four kinds with the
// same members, whatever else the agent sends.
TEST(TranslateTest, ProtocolOneIsTodays) {
  // Each pair is the update sent and the full text expected, where "" means that nothing is
  // published. Rows that look alike differ in one deciding point: a text chunk is forwarded and an
  // image chunk is not, and a tool update is forwarded with status completed or failed but not
  // with in_progress, even when it has a title.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       R"({"kind":"message_chunk","text":"hi"})"
       "\n"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA","mimeType":"image/png"}})", ""},
      {kQwenUsageChunk, ""},
      {kClaudeToolCall,
       R"({"kind":"tool_start","tool_call_id":"toolu_01","title":"Preparing file…","tool_kind":"edit"})"
       "\n"},
      {kClaudeToolDetails, ""},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress","title":"x"})", ""},
      {kClaudeToolDone, R"({"kind":"tool_end","tool_call_id":"toolu_01","status":"completed"})"
                        "\n"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed","title":"Run tests"})",
       R"({"kind":"tool_end","tool_call_id":"t","title":"Run tests","status":"failed"})"
       "\n"},
      {kClaudeUsage, R"({"kind":"usage","context_used":23574,"context_size":200000,"cost_usd":0.0421})"
                     "\n"},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})",
       R"({"kind":"usage","context_used":5,"context_size":10})"
       "\n"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})", ""},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}})", ""},
      {kCodexPlan, ""},
      {kClaudeCommands, ""},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})", ""},
      {R"({"sessionUpdate":"config_option_update","configOptions":[]})", ""},
      {R"({"sessionUpdate":"session_info_update","title":"t"})", ""},
      {R"({"sessionUpdate":"plan_removed"})", ""},
  };
  // The update is streamed into the failure message because the rows share one assertion; without
  // it a failure would not tell which row broke.
  for (const auto& [update, want] : cases) EXPECT_EQ(Translated(update, false), want) << update;
}

// Runs the same samples with the extended flag set. Kinds that protocol 1 drops now yield records,
// while an empty thought, plan_removed and an unknown kind still yield nothing and are not errors.
TEST(TranslateTest, ProtocolTwoForwardsEveryKind) {
  // The first mode has an empty description, which the expected mode record leaves out, while the
  // second keeps its own. A current_mode_update names only the new mode, so the list in that
  // record can come only from here.
  const acp::SessionMode modes[] = {{"default", "Default", ""}, {"plan", "Plan Mode", "Plans only"}};
  // Raw input, raw output and config options are passed through as JSON, and nlohmann::json keeps
  // object keys sorted. That is why file_path, content is sent but content, file_path is expected.
  // Tool content is rebuilt instead: the image loses its data, and the entry of type session is
  // dropped without failing the rest. In the usage_update row that also has _meta.usage, the
  // context numbers and input_tokens 4 land in one record, not two.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       R"({"kind":"message_chunk","text":"hi"})"
       "\n"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Let me look"}})",
       R"({"kind":"thought_chunk","text":"Let me look"})"
       "\n"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}})", ""},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})",
       R"({"kind":"user_chunk","text":"fix it"})"
       "\n"},
      {kClaudeToolCall,
       R"({"kind":"tool_start","tool_call_id":"toolu_01","title":"Preparing file…","tool_kind":"edit","status":"pending","raw_input":{}})"
       "\n"},
      {kClaudeToolDetails,
       R"({"kind":"tool_update","tool_call_id":"toolu_01","title":"Write hello.txt","tool_kind":"edit",)"
       R"("locations":[{"path":"/w/hello.txt"}],"content":[{"type":"diff","path":"/w/hello.txt","new_text":"hello\n"}],)"
       R"("raw_input":{"content":"hello\n","file_path":"/w/hello.txt"}})"
       "\n"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress","locations":[{"path":"/w/a.c","line":7}]})",
       R"({"kind":"tool_update","tool_call_id":"t","status":"in_progress","locations":[{"path":"/w/a.c","line":7}]})"
       "\n"},
      {kClaudeToolDone,
       R"({"kind":"tool_end","tool_call_id":"toolu_01","status":"completed","content":[{"type":"text","text":"File created"}],)"
       R"("raw_output":{"filePath":"/w/hello.txt","type":"create"}})"
       "\n"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed","content":[{"type":"terminal","terminalId":"term1"},)"
       R"({"type":"content","content":{"type":"image","mimeType":"image/png","data":"AA"}},{"type":"session","sessionId":"x"}]})",
       R"({"kind":"tool_end","tool_call_id":"t","status":"failed","content":[{"type":"terminal","terminal_id":"term1"},{"type":"image","mime_type":"image/png"}]})"
       "\n"},
      {kClaudeUsage,
       R"({"kind":"usage","context_used":23574,"context_size":200000,"cost_usd":0.0421,"cost_currency":"USD"})"
       "\n"},
      {kQwenUsageChunk,
       R"({"kind":"usage","input_tokens":1200,"output_tokens":35,"cached_read_tokens":800,"thought_tokens":12,"total_tokens":1235})"
       "\n"},
      {R"({"sessionUpdate":"usage_update","used":9,"size":99,"_meta":{"usage":{"inputTokens":4}}})",
       R"({"kind":"usage","context_used":9,"context_size":99,"input_tokens":4})"
       "\n"},
      {kCodexPlan,
       R"({"kind":"plan","entries":[{"content":"Inspect the repository","status":"completed","priority":"medium"},)"
       R"({"content":"Write hello.txt","status":"in_progress","priority":"medium"}]})"
       "\n"},
      {R"({"sessionUpdate":"plan","entries":[]})", R"({"kind":"plan"})"
                                                   "\n"},
      {kClaudeCommands,
       R"({"kind":"commands","commands":[{"name":"review","description":"Review a pull request","input_hint":"pr number"},)"
       R"({"name":"compact","description":"Clear history but keep a summary"}]})"
       "\n"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
       R"({"kind":"mode","current_mode_id":"plan","modes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan Mode","description":"Plans only"}]})"
       "\n"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"opus","options":[{"value":"opus","name":"Opus"}]}]})",
       R"({"kind":"config_options","config_options":[{"category":"model","currentValue":"opus","id":"model","name":"Model","options":[{"name":"Opus","value":"opus"}],"type":"select"}]})"
       "\n"},
      {R"({"sessionUpdate":"session_info_update","title":"Write hello.txt","updatedAt":"2026-01-02T03:04:05Z"})",
       R"({"kind":"session_info","title":"Write hello.txt","updated_at":"2026-01-02T03:04:05Z"})"
       "\n"},
      {R"({"sessionUpdate":"plan_removed"})", ""},
      {R"({"sessionUpdate":"some_future_kind","x":1})", ""},
  };
  // The context holds only a span over the modes array, so the array has to outlive each call;
  // here it is a local of the test.
  for (const auto& [update, want] : cases) EXPECT_EQ(Translated(update, true, modes), want) << update;
}

// A single wrongly typed member must suppress the entire notification, so that no half-translated
// record reaches a conversation.
TEST(TranslateTest, MalformedUpdatesAreDroppedWhole) {
  // The wrong type sits at different depths: a direct member, an object where a list belongs, a
  // member of a list entry, and a count inside _meta. In the last row the text "x" is fine by
  // itself, yet "3" sent as a string instead of a number costs the message chunk too.
  const std::string cases[] = {
      R"({"sessionUpdate":"tool_call","toolCallId":5})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","locations":{"path":"/a"}})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","locations":[{"path":"/a","line":"7"}]})",
      R"({"sessionUpdate":"plan","entries":[{"content":1}]})",
      R"({"sessionUpdate":"usage_update","used":"many","size":1})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"_meta":{"usage":{"inputTokens":"3"}}})",
  };
  for (const std::string& update : cases) {
    // Only the prefix is compared; the detail after it is left open, so its wording can change
    // without breaking this test.
    EXPECT_TRUE(Translated(update, true).starts_with("error: malformed session/update: ")) << update;
  }
  // A notification without an update, or that is not an object, says nothing.
  for (const char* params : {R"({"sessionId":"s1"})", "null", "[1]"}) {
    // These inputs are valid JSON without a usable update. They must give success with an empty
    // list, unlike the malformed updates above, which give an error.
    auto r = TranslateUpdate(json::parse(params), {true, {}});
    // ASSERT stops the test here on an error, because the next line reads the value of the result.
    ASSERT_TRUE(r) << params;
    EXPECT_TRUE(r->empty()) << params;
  }
}

TEST(PromptAnswerUsageTest, EachAgentsWay) {
  // Each row has its counts in a different place, and the result takes the same form for all of
  // them. The cachedWriteTokens member has no counterpart in the record. Counts that are all zero
  // are treated as no report, and a count of the wrong type gives nothing instead of an error,
  // since the function returns an optional and has no way to report one.
  const std::pair<std::string, std::string> cases[] = {
      // opencode: the answer's usage.
      {R"({"stopReason":"end_turn","usage":{"totalTokens":5210,"inputTokens":5000,"outputTokens":180,"thoughtTokens":30,"cachedReadTokens":4096,"cachedWriteTokens":0}})",
       R"({"kind":"usage","input_tokens":5000,"output_tokens":180,"cached_read_tokens":4096,"thought_tokens":30,"total_tokens":5210})"},
      // The same names in _meta.usage.
      {R"({"stopReason":"end_turn","_meta":{"usage":{"inputTokens":44,"outputTokens":7}}})",
       R"({"kind":"usage","input_tokens":44,"output_tokens":7})"},
      // gemini: _meta.quota.token_count.
      {R"({"stopReason":"end_turn","_meta":{"quota":{"token_count":{"input_tokens":812,"output_tokens":41},"model_usage":[]}}})",
       R"({"kind":"usage","input_tokens":812,"output_tokens":41})"},
      {R"({"stopReason":"end_turn","_meta":{"quota":{"token_count":{"input_tokens":0,"output_tokens":0}}}})", ""},
      {R"({"stopReason":"end_turn"})", ""},
      {R"({"stopReason":"end_turn","usage":{"inputTokens":"lots"}})", ""},
      {R"(null)", ""},
  };
  for (const auto& [answer, want] : cases) {
    auto u = PromptAnswerUsage(json::parse(answer));
    // An absent usage is compared as "", so the rows that expect nothing share this assertion with
    // the others.
    EXPECT_EQ(u ? acp::ToJSON(*u) : "", want) << answer;
  }
}

// Checks the records for a full answer, then for answers that lack the state, hold it in the wrong
// form, or are null.
TEST(SessionStateTest, NewSessionAnswer) {
  // Claude Code's session/new answer, trimmed.
  const json answer = json::parse(R"({"sessionId":"s1",
    "modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default","description":"Ask before edits"},
      {"id":"acceptEdits","name":"Accept Edits"},{"id":"plan","name":"Plan Mode"}]},
    "configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"default",
      "options":[{"value":"default","name":"Default"},{"value":"opus","name":"Opus"}]}]})");
  std::vector<std::string> got;
  for (const auto& u : SessionStateUpdates(answer)) got.push_back(acp::ToJSON(u));
  // Comparing whole vectors also fixes the order: the mode record comes before the config options.
  // The options keep the agent's own member names, such as currentValue, with sorted keys, while
  // the modes are renamed to the bus form.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"kind":"mode","current_mode_id":"default","modes":[{"id":"default","name":"Default","description":"Ask before edits"},)"
          R"({"id":"acceptEdits","name":"Accept Edits"},{"id":"plan","name":"Plan Mode"}]})",
          R"({"kind":"config_options","config_options":[{"category":"model","currentValue":"default","id":"model","name":"Model",)"
          R"("options":[{"name":"Default","value":"default"},{"name":"Opus","value":"opus"}],"type":"select"}]})"}));
  EXPECT_TRUE(SessionStateUpdates(json::parse(R"({"sessionId":"s1"})")).empty());
  // A numeric mode id and an object in place of the options list are each skipped. The function
  // returns a plain vector, so bad state cannot fail the session start.
  EXPECT_TRUE(SessionStateUpdates(json::parse(R"({"modes":{"currentModeId":3},"configOptions":{}})")).empty());
  // A default-constructed json is null, so this is the same input as a literal null answer.
  EXPECT_TRUE(SessionStateUpdates(json()).empty()) << "session/load may answer null";
}

// Covers a usual initialize answer first, then answers that say nothing or use the wrong types,
// where the defaults have to remain.
TEST(AgentFactsTest, FromInitialize) {
  const json init = json::parse(R"({"protocolVersion":1,
    "agentInfo":{"name":"claude-agent-acp","title":"Claude Code","version":"0.117.1"},
    "agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,"embeddedContext":true},
      "sessionCapabilities":{"list":{},"resume":{},"close":null}}})");
  AgentFacts f = ReadAgentFacts(init);
  EXPECT_EQ(f.Info.Name, "claude-agent-acp");
  EXPECT_EQ(f.Info.Title, "Claude Code");
  EXPECT_EQ(f.Info.Version, "0.117.1");
  EXPECT_TRUE(f.Prompt.Image);
  // The answer does not mention audio, and an unmentioned capability reads as false.
  EXPECT_FALSE(f.Prompt.Audio);
  EXPECT_TRUE(f.Prompt.EmbeddedContext);
  // Load comes from the boolean loadSession, while list, resume and close are offered by the
  // presence of an object. An empty object such as "list":{} therefore counts as offered.
  EXPECT_TRUE(f.Session.Load);
  EXPECT_TRUE(f.Session.List);
  EXPECT_TRUE(f.Session.Resume);
  EXPECT_FALSE(f.Session.Close) << "null is not offered";

  // Nothing said, or said wrongly: nothing offered.
  for (const char* text :
       {"{}", "null", R"({"agentInfo":"x","agentCapabilities":{"loadSession":"yes","promptCapabilities":[]}})"}) {
    // The last text is valid JSON with a wrong type in each place: a string for agentInfo, "yes"
    // for a boolean and an array for an object. None of them may throw or be read as true.
    AgentFacts none = ReadAgentFacts(json::parse(text));
    EXPECT_EQ(none.Info.Name, "") << text;
    EXPECT_FALSE(none.Session.Load || none.Session.List || none.Prompt.Image) << text;
  }
}

// Covers a full list, an empty list, a missing list and a malformed entry; the last two must fail
// with different messages.
TEST(ListSessionsResultTest, Answers) {
  auto r = ListSessionsResult(json::parse(R"({"sessions":[
    {"sessionId":"s1","cwd":"/w","title":"Write hello.txt","updatedAt":"2026-01-02T03:04:05Z","additionalDirectories":[]},
    {"sessionId":"s2","cwd":"/v"}],"nextCursor":"c2"})"));
  ASSERT_TRUE(r) << r.error().message();
  // The second session has neither title nor update time, and its record leaves both out instead
  // of writing empty strings. The additionalDirectories member is not passed on, while nextCursor
  // returns as next_cursor.
  EXPECT_EQ(
      acp::ToJSON(*r),
      R"({"request":"list_sessions","sessions":[{"acp_session_id":"s1","cwd":"/w","title":"Write hello.txt","updated_at":"2026-01-02T03:04:05Z"},)"
      R"({"acp_session_id":"s2","cwd":"/v"}],"next_cursor":"c2"})");
  auto empty = ListSessionsResult(json::parse(R"({"sessions":[]})"));
  ASSERT_TRUE(empty);
  // An empty list is still written as "sessions":[], so a client can tell that there are no
  // sessions from an answer without a list. An empty plan differs: its record has no entries
  // member at all.
  EXPECT_EQ(acp::ToJSON(*empty), R"({"request":"list_sessions","sessions":[]})");

  EXPECT_EQ(ListSessionsResult(json::parse("{}")).error().message(),
            "acp session/list: the agent's answer has no list of sessions");
  // The list itself is present here, but a numeric sessionId is refused, so the message speaks of
  // a malformed answer and not of a missing list.
  EXPECT_TRUE(ListSessionsResult(json::parse(R"({"sessions":[{"sessionId":1}]})"))
                  .error()
                  .message()
                  .starts_with("acp session/list: malformed answer: "));
}

}  // namespace
}  // namespace mirn::agent
