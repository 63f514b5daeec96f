/*
 * Reads requests of four model APIs into one common Request and writes a scripted Reply back in
 * the shape of the same API. ParseRequest picks the parser; Answer picks the writer by `req.api`
 * and returns either one JSON body or, when `req.stream` is set, the whole event stream as one
 * string. The Request has to be parsed first, since the writers take the model name, the streaming
 * choice and the freeform tools from it. Parsing goes through Member and Text, which turn missing
 * or mistyped fields into null or empty text. Ids and times are fixed, so equal input gives equal
 * output.
 */
#include "tests/support/model_providers.hpp"

#include <string_view>

namespace mirn::testsupport::model {

namespace {

using nlohmann::json;

// A member of `j` if `j` is an object that has it, else null.
const json& Member(const json& j, std::string_view name) {
  // Static because a reference to it is returned. Looping over this null runs zero times, so the
  // parsers can iterate a missing list without checking. Otherwise the reference points into `j`,
  // which must outlive it.
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}

// A value that is present but not a string reads as empty, just like a missing one.
std::string Text(const json& j, std::string_view name) {
  const json& v = Member(j, name);
  return v.is_string() ? v.get<std::string>() : "";
}

// How many elements of `list` are objects whose `type` is `type`.
size_t CountOfType(const json& list, std::string_view type) {
  size_t n = 0;
  // Anything but an array counts as empty, so message content given as a plain string adds 0. The
  // comparison adds 1 for each match.
  for (const auto& b : list.is_array() ? list : json::array()) n += Text(b, "type") == type;
  return n;
}

// One server-sent event: "event: <name>" (when given) and its data line.
std::string Event(const json& data, std::string_view name = "") {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  // dump() without an indent escapes line breaks inside strings, so the JSON stays on the single
  // data line. The empty line ends the event.
  return out + "data: " + data.dump() + "\n\n";
}

// The arguments of a function call as the JSON text the APIs carry.
std::string ArgumentsText(const ToolCall& t) {
  // A string passes through unquoted, so a reply can carry freeform input or text that is not
  // valid JSON; an object such as {"a":1} is serialized.
  return t.arguments.is_string() ? t.arguments.get<std::string>() : t.arguments.dump();
}

// --- OpenAI Chat Completions ---

Request ParseChat(const json& body) {
  Request r;
  r.api = Api::kChatCompletions;
  for (const auto& t : Member(body, "tools")) {
    std::string name = Text(Member(t, "function"), "name");
    if (!name.empty()) r.tools.insert(name);
  }
  // Counts the tool messages of the whole conversation sent with the request, not just those of
  // the latest turn.
  for (const auto& m : Member(body, "messages")) r.tool_results += Text(m, "role") == "tool";
  std::string format = Text(Member(body, "response_format"), "type");
  r.wants_json = format == "json_object" || format == "json_schema";
  return r;
}

Body AnswerChat(const Request& req, const Reply& reply) {
  // A tool call decides the finish reason even when the reply has text as well.
  const std::string finish = reply.tool ? "tool_calls" : "stop";
  json usage = {{"prompt_tokens", reply.input_tokens},
                {"completion_tokens", reply.output_tokens},
                {"total_tokens", reply.input_tokens + reply.output_tokens}};
  if (!req.stream) {
    // Content is null rather than an empty string when the reply has no text.
    json message = {{"role", "assistant"}, {"content", reply.text.empty() ? json(nullptr) : json(reply.text)}};
    if (!reply.thought.empty()) message["reasoning_content"] = reply.thought;
    if (reply.tool) {
      message["tool_calls"] = {{{"id", reply.tool->id},
                                {"type", "function"},
                                {"function", {{"name", reply.tool->name}, {"arguments", ArgumentsText(*reply.tool)}}}}};
    }
    // The additional pair of braces around the choice makes `choices` an array with one object;
    // without it the value would be the object itself.
    json whole = {{"id", "chatcmpl-standin"},
                  {"object", "chat.completion"},
                  {"created", 1700000000},
                  {"model", req.model},
                  {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                  {"usage", usage}};
    return {"application/json", whole.dump()};
  }
  // The finish reason stays null until the closing chunk, which passes it explicitly.
  auto chunk = [&](json delta, json finish_reason = nullptr) {
    return Event({{"id", "chatcmpl-standin"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", req.model},
                  {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}}}});
  };
  // The opening chunk carries the role, so the later deltas hold only what they add. A reply with
  // just text gives four chunks: role, text, finish and usage, then the [DONE] line.
  std::string out = chunk({{"role", "assistant"}, {"content", ""}});
  if (!reply.thought.empty()) out += chunk({{"reasoning_content", reply.thought}});
  if (!reply.text.empty()) out += chunk({{"content", reply.text}});
  if (reply.tool) {
    // The call is split in two: this chunk names it with empty arguments, and the next one sends
    // the arguments under the same index 0, which is how a client joins them.
    out += chunk({{"tool_calls",
                   {{{"index", 0},
                     {"id", reply.tool->id},
                     {"type", "function"},
                     {"function", {{"name", reply.tool->name}, {"arguments", ""}}}}}}});
    out += chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ArgumentsText(*reply.tool)}}}}}}});
  }
  out += chunk(json::object(), finish);
  // The usage comes after the finish reason in a chunk with no choices, so a client must not
  // assume that choices[0] exists. It is sent whether or not the request asks for it.
  out += Event({{"id", "chatcmpl-standin"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", req.model},
                {"choices", json::array()},
                {"usage", usage}});
  return {"text/event-stream", out + "data: [DONE]\n\n"};
}

// --- OpenAI Responses ---

Request ParseResponses(const json& body) {
  Request r;
  r.api = Api::kResponses;
  for (const auto& t : Member(body, "tools")) {
    // Here the name sits directly on the tool, not under `function` as in Chat Completions.
    std::string name = Text(t, "name");
    if (name.empty()) continue;
    r.tools.insert(name);
    // Remembered apart because AnswerResponses must answer a call to such a tool with a different
    // item type.
    if (Text(t, "type") == "custom") r.freeform_tools.insert(name);
  }
  // The suffix matches both function_call_output and custom_tool_call_output, but not the calls
  // themselves. An input that is a plain string counts as 0.
  for (const auto& item : Member(body, "input")) r.tool_results += Text(item, "type").ends_with("_call_output");
  std::string format = Text(Member(Member(body, "text"), "format"), "type");
  r.wants_json = format == "json_schema" || format == "json_object";
  return r;
}

// Builds the finished output items first and derives the stream from them, so both forms carry the
// same content. The order is reasoning, message, tool call.
Body AnswerResponses(const Request& req, const Reply& reply) {
  json output = json::array();
  if (!reply.thought.empty()) {
    output.push_back({{"type", "reasoning"},
                      {"id", "rs_standin"},
                      {"summary", {{{"type", "summary_text"}, {"text", reply.thought}}}}});
  }
  if (!reply.text.empty()) {
    output.push_back({{"type", "message"},
                      {"id", "msg_standin"},
                      {"role", "assistant"},
                      {"status", "completed"},
                      {"content", {{{"type", "output_text"}, {"text", reply.text}, {"annotations", json::array()}}}}});
  }
  // The request's declaration of the tool decides the item type: a freeform tool gets its text in
  // `input`, any other tool its JSON text in `arguments`.
  if (reply.tool && req.freeform_tools.count(reply.tool->name)) {
    output.push_back({{"type", "custom_tool_call"},
                      {"id", "ctc_standin"},
                      {"call_id", reply.tool->id},
                      {"name", reply.tool->name},
                      {"input", ArgumentsText(*reply.tool)},
                      {"status", "completed"}});
  } else if (reply.tool) {
    output.push_back({{"type", "function_call"},
                      {"id", "fc_standin"},
                      {"call_id", reply.tool->id},
                      {"name", reply.tool->name},
                      {"arguments", ArgumentsText(*reply.tool)},
                      {"status", "completed"}});
  }
  json usage = {{"input_tokens", reply.input_tokens},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", reply.output_tokens},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", reply.input_tokens + reply.output_tokens}};
  json response = {{"id", "resp_standin"},  {"object", "response"}, {"created_at", 1700000000},
                   {"status", "completed"}, {"model", req.model},   {"output", output},
                   {"usage", usage}};
  if (!req.stream) return {"application/json", response.dump()};

  int seq = 0;
  // Puts the type into both the event line and the data, and numbers the events from 0 in the
  // order of the calls. A reply with just text gives nine events, numbered 0 to 8.
  auto event = [&](std::string type, json data) {
    data["type"] = type;
    data["sequence_number"] = seq++;
    return Event(data, type);
  };
  // The opening events show the response before any work: in progress, without output and without
  // usage.
  json started = response;
  started["status"] = "in_progress";
  started["output"] = json::array();
  started.erase("usage");
  std::string out = event("response.created", {{"response", started}});
  out += event("response.in_progress", {{"response", started}});
  for (size_t i = 0; i < output.size(); ++i) {
    const json& item = output[i];
    const std::string type = item["type"];
    const std::string id = item["id"];
    // An item is announced with its payload emptied, because the deltas that follow supply it;
    // `item` itself stays whole for the done event.
    json added = item;
    if (type == "reasoning") added["summary"] = json::array();
    if (type == "message") added["content"] = json::array();
    if (type == "function_call") added["arguments"] = "";
    if (type == "custom_tool_call") added["input"] = "";
    // The reasoning item has no status, and none is added to it.
    if (added.contains("status")) added["status"] = "in_progress";
    out += event("response.output_item.added", {{"output_index", i}, {"item", added}});
    if (type == "reasoning") {
      const json part = {{"type", "summary_text"}, {"text", reply.thought}};
      // The part opens with empty text, the full thought follows as one delta, and the done events
      // repeat it. All of them refer to the item by its id and its index in the output.
      out += event("response.reasoning_summary_part.added", {{"item_id", id},
                                                             {"output_index", i},
                                                             {"summary_index", 0},
                                                             {"part", {{"type", "summary_text"}, {"text", ""}}}});
      out += event("response.reasoning_summary_text.delta",
                   {{"item_id", id}, {"output_index", i}, {"summary_index", 0}, {"delta", reply.thought}});
      out += event("response.reasoning_summary_text.done",
                   {{"item_id", id}, {"output_index", i}, {"summary_index", 0}, {"text", reply.thought}});
      out += event("response.reasoning_summary_part.done",
                   {{"item_id", id}, {"output_index", i}, {"summary_index", 0}, {"part", part}});
    } else if (type == "message") {
      // The message item was built with exactly one content part, hence index 0 here and
      // content_index 0 in the events.
      const json part = item["content"][0];
      out += event("response.content_part.added",
                   {{"item_id", id},
                    {"output_index", i},
                    {"content_index", 0},
                    {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}});
      out += event("response.output_text.delta",
                   {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"delta", reply.text}});
      out += event("response.output_text.done",
                   {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"text", reply.text}});
      out += event("response.content_part.done",
                   {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"part", part}});
    } else if (type == "function_call") {
      // The arguments are already JSON text in the item, so they go out as a string without a
      // second dump.
      out += event("response.function_call_arguments.delta",
                   {{"item_id", id}, {"output_index", i}, {"delta", item["arguments"]}});
      out += event("response.function_call_arguments.done",
                   {{"item_id", id}, {"output_index", i}, {"arguments", item["arguments"]}});
    } else if (type == "custom_tool_call") {
      out += event("response.custom_tool_call_input.delta",
                   {{"item_id", id}, {"output_index", i}, {"delta", item["input"]}});
      out += event("response.custom_tool_call_input.done",
                   {{"item_id", id}, {"output_index", i}, {"input", item["input"]}});
    }
    out += event("response.output_item.done", {{"output_index", i}, {"item", item}});
  }
  // Repeats the complete response, with the output items and the usage that the opening events
  // left out.
  out += event("response.completed", {{"response", response}});
  return {"text/event-stream", out};
}

// --- Gemini ---

Request ParseGemini(const std::string& path, const json& body) {
  Request r;
  r.api = Api::kGemini;
  // .../models/<model>:<method>
  size_t at = path.find("/models/");
  if (at != std::string::npos) {
    // Skips the 8 characters of "/models/". For "/v1beta/models/m1:generateContent" `at` is 7 and
    // the colon is at 17, so the name starts at 15 and has 17 - 7 - 8 = 2 characters. Without a
    // colon the rest of the path is taken.
    size_t colon = path.find(':', at);
    r.model = path.substr(at + 8, colon == std::string::npos ? std::string::npos : colon - at - 8);
  }
  // This API asks for streaming by the method in the path, not by a field in the body.
  r.stream = path.find(":streamGenerateContent") != std::string::npos;
  for (const auto& t : Member(body, "tools")) {
    // One entry of `tools` can declare several functions, hence the inner loop.
    for (const auto& f : Member(t, "functionDeclarations")) {
      std::string name = Text(f, "name");
      if (!name.empty()) r.tools.insert(name);
    }
  }
  for (const auto& content : Member(body, "contents")) {
    // Counts parts, not messages, so one message that returns two function results adds 2.
    for (const auto& part : Member(content, "parts")) r.tool_results += !Member(part, "functionResponse").is_null();
  }
  r.wants_json = Text(Member(body, "generationConfig"), "responseMimeType") == "application/json";
  return r;
}

Body AnswerGemini(const Request& req, const Reply& reply) {
  json usage = {{"promptTokenCount", reply.input_tokens},
                {"candidatesTokenCount", reply.output_tokens},
                {"totalTokenCount", reply.input_tokens + reply.output_tokens}};
  // Wraps parts into one response. Only the last one carries the finish reason and the usage; the
  // reason is STOP for a function call too.
  auto response = [&](json parts, bool last) {
    json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
    if (last) candidate["finishReason"] = "STOP";
    json r = {{"candidates", {candidate}}, {"modelVersion", req.model}, {"responseId", "standin"}};
    if (last) r["usageMetadata"] = usage;
    return r;
  };
  json parts = json::array();
  if (!reply.thought.empty()) parts.push_back({{"text", reply.thought}, {"thought", true}});
  if (!reply.text.empty()) parts.push_back({{"text", reply.text}});
  if (reply.tool) {
    // Arguments that are not an object are replaced by an empty one, so text arguments do not
    // reach the client here. The call's id is not sent either.
    json args = reply.tool->arguments.is_object() ? reply.tool->arguments : json::object();
    parts.push_back({{"functionCall", {{"name", reply.tool->name}, {"args", args}}}});
  }
  if (!req.stream) return {"application/json", response(parts, true).dump()};
  std::string out;
  // Each part in an event of its own, the last one with the finish reason.
  for (size_t i = 0; i < parts.size(); ++i) out += Event(response({parts[i]}, i + 1 == parts.size()));
  // With no parts the loop above sends nothing, so this event with empty text is needed to deliver
  // the finish reason and the usage.
  if (parts.empty()) out += Event(response({{{"text", ""}}}, true));
  return {"text/event-stream", out};
}

// --- Anthropic Messages ---

Request ParseAnthropic(const json& body) {
  Request r;
  r.api = Api::kAnthropic;
  for (const auto& t : Member(body, "tools")) {
    std::string name = Text(t, "name");
    if (!name.empty()) r.tools.insert(name);
  }
  for (const auto& m : Member(body, "messages")) {
    // Tool results are blocks inside user messages, so one message with two tool_result blocks
    // counts as 2.
    if (Text(m, "role") == "user") r.tool_results += CountOfType(Member(m, "content"), "tool_result");
  }
  return r;
}

Body AnswerAnthropic(const Request& req, const Reply& reply) {
  // The position of a block in this array is also its `index` in the stream: with a thought and a
  // tool call, 0 is the thinking block and 1 the tool_use block.
  json blocks = json::array();
  if (!reply.thought.empty()) {
    blocks.push_back({{"type", "thinking"}, {"thinking", reply.thought}, {"signature", "c3RhbmQtaW4="}});
  }
  if (!reply.text.empty()) blocks.push_back({{"type", "text"}, {"text", reply.text}});
  if (reply.tool) {
    blocks.push_back(
        {{"type", "tool_use"}, {"id", reply.tool->id}, {"name", reply.tool->name}, {"input", reply.tool->arguments}});
  }
  const std::string stop = reply.tool ? "tool_use" : "end_turn";
  json usage = {{"input_tokens", reply.input_tokens},
                {"output_tokens", reply.output_tokens},
                {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}};
  json message = {{"id", "msg_standin"}, {"type", "message"},   {"role", "assistant"},      {"model", req.model},
                  {"content", blocks},   {"stop_reason", stop}, {"stop_sequence", nullptr}, {"usage", usage}};
  if (!req.stream) return {"application/json", message.dump()};

  auto event = [](std::string type, json data) {
    data["type"] = type;
    return Event(data, type);
  };
  // message_start shows the message without content or stop reason and with a provisional output
  // count of 1; message_delta brings the real count at the end.
  json started = message;
  started["content"] = json::array();
  started["stop_reason"] = nullptr;
  started["usage"]["output_tokens"] = 1;
  std::string out = event("message_start", {{"message", started}});
  for (size_t i = 0; i < blocks.size(); ++i) {
    const json& b = blocks[i];
    const std::string type = b["type"];
    // Each block opens with its payload emptied and gets it back through the deltas, so a client
    // that joins them ends up with `b`.
    json start = b;
    json deltas = json::array();
    if (type == "thinking") {
      start["thinking"] = "";
      start["signature"] = "";
      // The thinking text goes before its signature, both as deltas of the same block.
      deltas.push_back({{"type", "thinking_delta"}, {"thinking", b["thinking"]}});
      deltas.push_back({{"type", "signature_delta"}, {"signature", b["signature"]}});
    } else if (type == "text") {
      start["text"] = "";
      deltas.push_back({{"type", "text_delta"}, {"text", b["text"]}});
    } else {
      start["input"] = json::object();
      // The input is sent as JSON text in a single delta, while the block itself opened with an
      // empty object.
      deltas.push_back({{"type", "input_json_delta"}, {"partial_json", b["input"].dump()}});
    }
    out += event("content_block_start", {{"index", i}, {"content_block", start}});
    for (auto& d : deltas) out += event("content_block_delta", {{"index", i}, {"delta", d}});
    out += event("content_block_stop", {{"index", i}});
  }
  // The stop reason and the final output count come only after all blocks are closed. A reply
  // without content goes straight from message_start to here.
  out += event("message_delta", {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", reply.output_tokens}}}});
  out += event("message_stop", json::object());
  return {"text/event-stream", out};
}

}  // namespace

const char* ApiName(Api api) {
  // Without a default case the compiler can warn when a new Api value is not handled; the "?"
  // below covers values outside the enum.
  switch (api) {
    case Api::kChatCompletions: return "chat-completions";
    case Api::kResponses: return "responses";
    case Api::kGemini: return "gemini";
    case Api::kAnthropic: return "anthropic";
  }
  return "?";
}

Request ParseRequest(Api api, const std::string& path, const json& body) {
  Request r;
  switch (api) {
    case Api::kChatCompletions: r = ParseChat(body); break;
    case Api::kResponses: r = ParseResponses(body); break;
    case Api::kGemini: r = ParseGemini(path, body); break;
    case Api::kAnthropic: r = ParseAnthropic(body); break;
  }
  // Gemini is left out because ParseGemini has already taken both values from the path, and
  // reading them from the body would overwrite them.
  if (api != Api::kGemini) {
    r.model = Text(body, "model");
    // The check has to come first: indexing a const json with a key it lacks is undefined. A
    // `stream` that is not a boolean, such as the string "true", means no streaming.
    r.stream = Member(body, "stream").is_boolean() && body["stream"].get<bool>();
  }
  return r;
}

// Relies on `req.api` as the parser set it, so the answer takes the form of the API that was
// asked.
Body Answer(const Request& req, const Reply& reply) {
  switch (req.api) {
    case Api::kChatCompletions: return AnswerChat(req, reply);
    case Api::kResponses: return AnswerResponses(req, reply);
    case Api::kGemini: return AnswerGemini(req, reply);
    case Api::kAnthropic: return AnswerAnthropic(req, reply);
  }
  return {};
}

}  // namespace mirn::testsupport::model
