// The model-provider APIs that coding agents call, as far as the model
// stand-in (model_standin.hpp) speaks them: OpenAI Chat Completions, OpenAI
// Responses, Gemini generateContent and Anthropic Messages. For each: what a
// request asks (the tools it offers, whether it carries a tool's result) and
// one answer of the model in the API's streaming (server-sent events) or
// whole-JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace mirn::testsupport::model {

enum class Api { kChatCompletions, kResponses, kGemini, kAnthropic };

// "chat-completions", "responses", "gemini", "anthropic".
const char* ApiName(Api api);

// A tool call of the model. `arguments` is a JSON object for a function
// tool, or a string: the whole input of a free-form tool (the Responses
// API's "custom" tools, such as codex's apply_patch).
struct ToolCall {
  std::string name;
  nlohmann::json arguments;
  std::string id;  // the call's id, which the tool's result quotes
};

// One answer of the model, in the order it streams: reasoning, text, then
// at most one tool call.
struct Reply {
  std::string thought;
  std::string text;
  std::optional<ToolCall> tool;
  int input_tokens = 0;
  int output_tokens = 0;
};

// What one request asks of the model.
struct Request {
  Api api = Api::kChatCompletions;
  bool stream = false;
  std::string model;
  std::set<std::string> tools;           // names of the tools offered
  std::set<std::string> freeform_tools;  // those of them that take free-form input
  size_t tool_results = 0;               // tool results the conversation carries
  bool wants_json = false;               // the caller asked for a JSON answer
  size_t body_bytes = 0;
};

// Reads a request body of `api`. `path` gives what the body may not say
// (Gemini names the model and whether it streams in the path).
Request ParseRequest(Api api, const std::string& path, const nlohmann::json& body);

// An HTTP answer body with its content type.
struct Body {
  std::string content_type;
  std::string data;
};

// The answer `reply` to `req`: server-sent events when it streams, one
// JSON document otherwise.
Body Answer(const Request& req, const Reply& reply);

}  // namespace mirn::testsupport::model
