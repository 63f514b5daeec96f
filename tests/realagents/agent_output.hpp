// What an ACP agent wrote to the bridge (its lines, as a shell beside it
// copied them), read for the real-agent tests, and what the bridge's two
// translations make of each of its session updates.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirn::testsupport {

// The session/update notifications among the lines the agent wrote.
std::vector<nlohmann::json> SessionUpdates(const std::string& agent_output);

// The methods of the requests the agent sent among the lines it wrote
// (permission questions, file reads and writes, terminals).
std::set<std::string> AgentRequests(const std::string& agent_output);

// A short name of one ACP update, with what of it matters here.
std::string Describe(const nlohmann::json& u);

// The tool_call and tool_call_update notifications among `updates`, one a
// line: what a failed write says.
std::string ToolCalls(const std::vector<nlohmann::json>& updates);

// A string member of `j`, or "" when it has none (or another type).
std::string Str(const nlohmann::json& j, const char* name);

// The bus payload that the original translation makes of the ACP update
// `u`, null for a kind (or a case) it leaves out: text chunks, tool calls,
// finished tool calls and usage.
nlohmann::json Protocol1Update(const nlohmann::json& u);

// The bus update kind that the extended translation makes of the ACP
// update `u` ("" for a kind it has none for).
std::string Protocol2Kind(const nlohmann::json& u);

// The answer of the agent to session/prompt among the lines it wrote (null
// when there is none): what carries opencode's usage and gemini's quota.
nlohmann::json PromptAnswer(const std::string& agent_output);

// Whether the agent reported token usage in the turn: in a usage_update, in
// the _meta.usage of an update, or in its answer to the prompt.
bool ReportsUsage(const std::vector<nlohmann::json>& acp, const nlohmann::json& prompt_answer);

// The member names of a tool call's state in the agent's updates and in
// the bridge's.
struct ToolKeys {
  const char* id;
  const char* kind;
  const char* raw_input;
};

inline constexpr ToolKeys kAcpTool{"toolCallId", "kind", "rawInput"};

inline constexpr ToolKeys kBusTool{"tool_call_id", "tool_kind", "raw_input"};

// What the updates of a turn say of each tool call in the end, by its id,
// as a client that merges them shows it: the last title, kind, status, the
// paths of its locations and its raw input.
std::map<std::string, nlohmann::json> ToolStates(const std::vector<nlohmann::json>& updates, const ToolKeys& keys);

// The entries of the last plan among `updates` ("sessionUpdate" or "kind"
// plan), as content and status; empty when none came.
nlohmann::json LastPlan(const std::vector<nlohmann::json>& updates);

}  // namespace mirn::testsupport
