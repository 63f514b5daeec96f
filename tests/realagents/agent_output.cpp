/*
 * Turns an agent's captured output, one JSON message per line, into values that a test can
 * compare. SessionUpdates, AgentRequests and PromptAnswer each read the raw text. The other
 * functions take the parsed updates: Protocol1Update and Protocol2Kind translate a single one into
 * a second vocabulary of kinds, while ToolStates and LastPlan fold a sequence into its final
 * state. Nothing is shared between calls, so order matters only within the update list, where
 * later entries override earlier ones.
 */
#include "tests/realagents/agent_output.hpp"

#include <sstream>

namespace mirn::testsupport {

using nlohmann::json;

std::vector<json> SessionUpdates(const std::string& agent_output) {
  std::vector<json> out;
  std::istringstream lines(agent_output);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that isn't JSON parses to a discarded value. That fails
    // is_object(), so log noise or blank lines mixed into the output are skipped.
    json m = json::parse(line, nullptr, false);
    if (m.is_object() && m.value("method", "") == "session/update" && m.contains("params") &&
        m["params"].contains("update")) {
      out.push_back(m["params"]["update"]);
    }
  }
  return out;
}

std::set<std::string> AgentRequests(const std::string& agent_output) {
  std::set<std::string> out;
  std::istringstream lines(agent_output);
  for (std::string line; std::getline(lines, line);) {
    json m = json::parse(line, nullptr, false);
    // In JSON-RPC a notification has no id and a response has no method, so requiring both leaves
    // just the requests that expect an answer. The set drops repeats and sorts the names.
    if (m.is_object() && m.contains("id") && m.contains("method") && m["method"].is_string()) {
      out.insert(m["method"].get<std::string>());
    }
  }
  return out;
}

std::string Describe(const json& u) {
  std::string kind = u.value("sessionUpdate", "?");
  if (kind == "tool_call" || kind == "tool_call_update") {
    kind += "(" + (u.contains("status") && u["status"].is_string() ? u["status"].get<std::string>() : "no status");
    if (u.contains("content") && u["content"].is_array() && !u["content"].empty()) {
      // Collecting into a set makes the label independent of block order and repetition: a
      // completed tool_call with blocks diff, content, diff gives
      // "tool_call(completed,content,diff)".
      std::set<std::string> types;
      for (const auto& c : u["content"]) types.insert(c.value("type", "?"));
      for (const auto& t : types) kind += "," + t;
    }
    if (u.contains("locations") && u["locations"].is_array() && !u["locations"].empty()) kind += ",locations";
    kind += ")";
  }
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    if (u.contains("_meta") && u["_meta"].contains("usage")) kind += "(_meta.usage)";
  }
  return kind;
}

std::string ToolCalls(const std::vector<json>& updates) {
  std::string out;
  for (const auto& u : updates) {
    std::string kind = u.value("sessionUpdate", "");
    if (kind == "tool_call" || kind == "tool_call_update") out += u.dump() + "\n";
  }
  return out;
}

// Lets callers probe optional fields without type checks: a missing key, a non-string value or a
// non-object j all yield "", so absent and empty look the same.
std::string Str(const json& j, const char* name) {
  return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
}

// Returns null when the update has no counterpart: unknown kinds, message chunks without text, and
// tool updates still in progress. Empty strings and zero numbers are left out of the object
// instead of being written.
json Protocol1Update(const json& u) {
  const std::string kind = Str(u, "sessionUpdate");
  json out = json::object();
  auto put = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  if (kind == "agent_message_chunk") {
    if (!u.contains("content") || Str(u["content"], "type") != "text" || Str(u["content"], "text").empty()) {
      return nullptr;
    }
    out["kind"] = "message_chunk";
    put("text", Str(u["content"], "text"));
  } else if (kind == "tool_call") {
    out["kind"] = "tool_start";
    put("tool_call_id", Str(u, "toolCallId"));
    put("title", Str(u, "title"));
    put("tool_kind", Str(u, "kind"));
  } else if (kind == "tool_call_update") {
    const std::string status = Str(u, "status");
    // Only a final status ends a tool, so an "in_progress" or status-less update yields null.
    if (status != "completed" && status != "failed") return nullptr;
    out["kind"] = "tool_end";
    put("tool_call_id", Str(u, "toolCallId"));
    put("status", status);
    put("title", Str(u, "title"));
  } else if (kind == "usage_update") {
    out["kind"] = "usage";
    if (u.value("used", 0) != 0) out["context_used"] = u["used"];
    if (u.value("size", 0) != 0) out["context_size"] = u["size"];
    if (u.contains("cost") && u["cost"].is_object() && u["cost"].value("amount", 0.0) != 0) {
      out["cost_usd"] = u["cost"]["amount"];
    }
  } else {
    return nullptr;
  }
  return out;
}

// Returns "" for an update with no matching kind. Unlike Protocol1Update, it keeps unfinished tool
// updates, as "tool_update", and thought chunks that have text.
std::string Protocol2Kind(const json& u) {
  static const std::map<std::string, std::string> kKinds = {
      {"agent_message_chunk", "message_chunk"},
      {"agent_thought_chunk", "thought_chunk"},
      {"user_message_chunk", "user_chunk"},
      {"tool_call", "tool_start"},
      {"plan", "plan"},
      {"usage_update", "usage"},
      {"available_commands_update", "commands"},
      {"current_mode_update", "mode"},
      {"config_option_update", "config_options"},
      {"session_info_update", "session_info"},
  };
  const std::string kind = Str(u, "sessionUpdate");
  if (kind == "tool_call_update") {
    const std::string status = Str(u, "status");
    return status == "completed" || status == "failed" ? "tool_end" : "tool_update";
  }
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    // Chunks without text (qwen-code's carriers of _meta.usage) have none.
    if (!u.contains("content") || Str(u["content"], "text").empty()) return "";
  }
  auto it = kKinds.find(kind);
  return it == kKinds.end() ? "" : it->second;
}

// The first result object holding a stopReason wins. Responses to other requests lack that field
// and are passed over; null means no prompt was answered.
json PromptAnswer(const std::string& agent_output) {
  std::istringstream lines(agent_output);
  for (std::string line; std::getline(lines, line);) {
    json m = json::parse(line, nullptr, false);
    if (m.is_object() && m.contains("result") && m["result"].is_object() && m["result"].contains("stopReason")) {
      return m["result"];
    }
  }
  return nullptr;
}

bool ReportsUsage(const std::vector<json>& acp, const json& prompt_answer) {
  for (const auto& u : acp) {
    if (Str(u, "sessionUpdate") == "usage_update") return true;
    if (u.contains("_meta") && u["_meta"].is_object() && u["_meta"].contains("usage")) return true;
  }
  if (!prompt_answer.is_object()) return false;
  if (prompt_answer.contains("usage")) return true;
  // value() returns a temporary, and binding it to a const reference keeps it alive until the
  // function returns.
  const json& meta = prompt_answer.value("_meta", json::object());
  return meta.is_object() && (meta.contains("usage") || meta.contains("quota"));
}

// Merges all updates that share a tool id into one state. The field names for id, kind and raw
// input come from keys, so differently named update formats can produce comparable maps.
std::map<std::string, json> ToolStates(const std::vector<json>& updates, const ToolKeys& keys) {
  std::map<std::string, json> out;
  for (const auto& u : updates) {
    const std::string id = Str(u, keys.id);
    if (id.empty()) continue;
    json& state = out[id];
    if (state.is_null()) state = json::object();
    for (const auto& [from, to] : {std::pair{"title", "title"}, {keys.kind, "kind"}, {"status", "status"}}) {
      // An empty or missing field leaves the earlier value alone: a start titled "Read" followed
      // by an update carrying just status "completed" ends with both.
      if (!Str(u, from).empty()) state[to] = Str(u, from);
    }
    if (u.contains("locations") && u["locations"].is_array() && !u["locations"].empty()) {
      // Paths are replaced as a whole, not appended; an update with no locations keeps the
      // previous list.
      state["paths"] = json::array();
      for (const auto& l : u["locations"]) state["paths"].push_back(Str(l, "path"));
    }
    if (u.contains(keys.raw_input) && !u[keys.raw_input].is_null()) state["raw_input"] = u[keys.raw_input];
  }
  return out;
}

json LastPlan(const std::vector<json>& updates) {
  json out = json::array();
  for (const auto& u : updates) {
    if (Str(u, "sessionUpdate") != "plan" && Str(u, "kind") != "plan") continue;
    // Each plan replaces the one before, so a later plan without entries clears the result. With
    // no plan at all the result is also an empty array.
    out = json::array();
    for (const auto& e : u.value("entries", json::array())) {
      out.push_back({{"content", Str(e, "content")}, {"status", Str(e, "status")}});
    }
  }
  return out;
}

}  // namespace mirn::testsupport
