#include "common/acp/types.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/acp/flat_reader.hpp"
#include "common/base/text.hpp"

namespace mirn::acp {

namespace {

using nlohmann::json;

// ---- encoding helpers ----

void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void Str(std::string& out, bool& first, std::string_view key, std::string_view v) {
  Key(out, first, key);
  base::AppendJSONString(out, v);
}

void StrOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view v) {
  if (!v.empty()) Str(out, first, key, v);
}

void IntOmitZero(std::string& out, bool& first, std::string_view key, int64_t v) {
  if (v == 0) return;
  Key(out, first, key);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void FloatOmitZero(std::string& out, bool& first, std::string_view key, double v) {
  if (v == 0) return;
  Key(out, first, key);
  // The JSON library's shortest form that reads back as the same value;
  // std::to_chars for doubles would make the program load the math library
  // for nothing else.
  out += json(v).dump();
}

void RawOmitEmpty(std::string& out, bool& first, std::string_view key, std::string_view raw) {
  if (raw.empty()) return;
  Key(out, first, key);
  out.append(raw);
}

// ---- decoding helpers ----

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

base::Error WrongType(const json& v, std::string_view key, std::string_view want) {
  return base::Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into field \"" + std::string(key) +
                     "\" of type " + std::string(want));
}

// Whether the nesting of arrays and objects in `text` stays within
// kMaxJSONDepth (strings skipped; the text's validity is checked later).
bool WithinDepth(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJSONDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The whole document as a tree, for the records that keep nested values
// (the permission request's raw input); nesting is bounded first.
base::Result<json> ParseDocument(std::string_view text) {
  if (!WithinDepth(text)) return base::Fail("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  return doc;
}

// Members of a decoded object; a null document reads as an empty record.
base::Result<const json*> AsObject(const json& doc, std::string_view record) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ") + TypeName(doc) + " into value of type " +
                      std::string(record));
  }
  return &doc;
}

base::Status GetString(const json* obj, std::string_view key, std::string& out) {
  if (!obj) return {};
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(WrongType(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

base::Status GetStringList(const json* obj, std::string_view key, std::vector<std::string>& out) {
  if (!obj) return {};
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(WrongType(*it, key, "[]string"));
  for (const json& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return base::Fail(WrongType(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

#define TRY(expr)                            \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// ---- the envelope keeps its payload byte for byte, so it is scanned by hand ----

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string that starts at s[i] == '"', or npos.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End of the value that starts at s[i] (the document is already known valid).
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

}  // namespace

// ---------------------------------------------------------------- encoding

void AppendJSON(std::string& out, const Envelope& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "message_id", v.MessageID);
  Str(out, first, "turn_id", v.TurnID);
  StrOmitEmpty(out, first, "activity_channel_id", v.ActivityChannelID);
  Str(out, first, "type", v.Type);
  RawOmitEmpty(out, first, "payload", v.Payload);
  StrOmitEmpty(out, first, "error", v.Error);
  out.push_back('}');
}

void AppendJSON(std::string& out, const PromptPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "question", v.Question);
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  out.push_back('}');
}

void AppendJSON(std::string& out, const PermissionResponsePayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "permission_id", v.PermissionID);
  StrOmitEmpty(out, first, "option_id", v.OptionID);
  if (v.Cancelled) {
    Key(out, first, "cancelled");
    out += "true";
  }
  out.push_back('}');
}

void AppendJSON(std::string& out, const SessionStartedPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "acp_session_id", v.ACPSessionID);
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ResultPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "answer", v.Answer);
  StrOmitEmpty(out, first, "stop_reason", v.StopReason);
  out.push_back('}');
}

void AppendJSON(std::string& out, const UpdatePayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "kind", v.Kind);
  StrOmitEmpty(out, first, "tool_call_id", v.ToolCallID);
  StrOmitEmpty(out, first, "title", v.Title);
  StrOmitEmpty(out, first, "tool_kind", v.ToolKind);
  StrOmitEmpty(out, first, "status", v.Status);
  StrOmitEmpty(out, first, "text", v.Text);
  IntOmitZero(out, first, "context_used", v.ContextUsed);
  IntOmitZero(out, first, "context_size", v.ContextSize);
  FloatOmitZero(out, first, "cost_usd", v.CostUSD);
  out.push_back('}');
}

void AppendJSON(std::string& out, const FileDiff& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "path", v.Path);
  StrOmitEmpty(out, first, "old_text", v.OldText);
  Str(out, first, "new_text", v.NewText);
  out.push_back('}');
}

void AppendJSON(std::string& out, const PermissionOption& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "option_id", v.OptionID);
  Str(out, first, "name", v.Name);
  Str(out, first, "kind", v.Kind);
  out.push_back('}');
}

void AppendJSON(std::string& out, const PermissionRequestPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "permission_id", v.PermissionID);
  Str(out, first, "tool_call_id", v.ToolCallID);
  Str(out, first, "title", v.Title);
  StrOmitEmpty(out, first, "tool_kind", v.ToolKind);
  RawOmitEmpty(out, first, "raw_input", v.RawInput);
  if (!v.Locations.empty()) {
    Key(out, first, "locations");
    out.push_back('[');
    for (size_t i = 0; i < v.Locations.size(); ++i) {
      if (i) out.push_back(',');
      base::AppendJSONString(out, v.Locations[i]);
    }
    out.push_back(']');
  }
  if (!v.Diffs.empty()) {
    Key(out, first, "diffs");
    out.push_back('[');
    for (size_t i = 0; i < v.Diffs.size(); ++i) {
      if (i) out.push_back(',');
      AppendJSON(out, v.Diffs[i]);
    }
    out.push_back(']');
  }
  Key(out, first, "options");
  if (v.Options.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < v.Options.size(); ++i) {
      if (i) out.push_back(',');
      AppendJSON(out, v.Options[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void AppendJSON(std::string& out, const BridgeInfo& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "bridge_id", v.BridgeID);
  Str(out, first, "profile", v.Profile);
  StrOmitEmpty(out, first, "host", v.Host);
  StrOmitEmpty(out, first, "default_cwd", v.DefaultCwd);
  StrOmitEmpty(out, first, "agent", v.Agent);
  out.push_back('}');
}

// ---------------------------------------------------------------- decoding

base::Status FromJSON(std::string_view text, Envelope& out) {
  out = Envelope{};
  TRY(ReadFlatObject(text, "Envelope",
                     {{"message_id", &out.MessageID},
                      {"turn_id", &out.TurnID},
                      {"activity_channel_id", &out.ActivityChannelID},
                      {"type", &out.Type},
                      {"error", &out.Error}}));
  // The payload's own bytes: find the last top-level "payload" member.
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;
    size_t key_end = SkipString(text, i);
    if (key_end == std::string_view::npos) break;
    std::string_view raw_key = text.substr(i, key_end - i);
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipSpace(text, i + 1);
    size_t value_end = SkipValue(text, i);
    if (value_end == std::string_view::npos) break;
    bool is_payload = raw_key == "\"payload\"";
    if (!is_payload && raw_key.find('\\') != std::string_view::npos) {
      json k = json::parse(raw_key.begin(), raw_key.end(), nullptr, false);
      is_payload = k.is_string() && k.get<std::string>() == "payload";
    }
    if (is_payload) out.Payload.assign(text.substr(i, value_end - i));
    i = SkipSpace(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return {};
}

base::Status FromJSON(std::string_view text, PromptPayload& out) {
  return ReadFlatObject(text, "PromptPayload",
                        {{"question", &out.Question}, {"acp_session_id", &out.ACPSessionID}, {"cwd", &out.Cwd}});
}

base::Status FromJSON(std::string_view text, PermissionResponsePayload& out) {
  return ReadFlatObject(
      text, "PermissionResponsePayload",
      {{"permission_id", &out.PermissionID}, {"option_id", &out.OptionID}, {"cancelled", &out.Cancelled}});
}

base::Status FromJSON(std::string_view text, SessionStartedPayload& out) {
  return ReadFlatObject(text, "SessionStartedPayload", {{"acp_session_id", &out.ACPSessionID}, {"cwd", &out.Cwd}});
}

base::Status FromJSON(std::string_view text, ResultPayload& out) {
  return ReadFlatObject(text, "ResultPayload", {{"answer", &out.Answer}, {"stop_reason", &out.StopReason}});
}

base::Status FromJSON(std::string_view text, UpdatePayload& out) {
  return ReadFlatObject(text, "UpdatePayload",
                        {{"kind", &out.Kind},
                         {"tool_call_id", &out.ToolCallID},
                         {"title", &out.Title},
                         {"tool_kind", &out.ToolKind},
                         {"status", &out.Status},
                         {"text", &out.Text},
                         {"context_used", &out.ContextUsed},
                         {"context_size", &out.ContextSize},
                         {"cost_usd", &out.CostUSD}});
}

base::Status FromJSON(std::string_view text, PermissionRequestPayload& out) {
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "PermissionRequestPayload");
  if (!obj) return base::Fail(obj.error());
  const json* o = *obj;
  TRY(GetString(o, "permission_id", out.PermissionID));
  TRY(GetString(o, "tool_call_id", out.ToolCallID));
  TRY(GetString(o, "title", out.Title));
  TRY(GetString(o, "tool_kind", out.ToolKind));
  TRY(GetStringList(o, "locations", out.Locations));
  if (!o) return {};
  if (auto it = o->find("raw_input"); it != o->end() && !it->is_null()) out.RawInput = it->dump();
  if (auto it = o->find("diffs"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(*it, "diffs", "[]FileDiff"));
    for (const json& d : *it) {
      auto dobj = AsObject(d, "FileDiff");
      if (!dobj) return base::Fail(dobj.error());
      FileDiff fd;
      TRY(GetString(*dobj, "path", fd.Path));
      TRY(GetString(*dobj, "old_text", fd.OldText));
      TRY(GetString(*dobj, "new_text", fd.NewText));
      out.Diffs.push_back(std::move(fd));
    }
  }
  if (auto it = o->find("options"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(*it, "options", "[]PermissionOption"));
    for (const json& d : *it) {
      auto dobj = AsObject(d, "PermissionOption");
      if (!dobj) return base::Fail(dobj.error());
      PermissionOption po;
      TRY(GetString(*dobj, "option_id", po.OptionID));
      TRY(GetString(*dobj, "name", po.Name));
      TRY(GetString(*dobj, "kind", po.Kind));
      out.Options.push_back(std::move(po));
    }
  }
  return {};
}

base::Status FromJSON(std::string_view text, BridgeInfo& out) {
  return ReadFlatObject(text, "BridgeInfo",
                        {{"bridge_id", &out.BridgeID},
                         {"profile", &out.Profile},
                         {"host", &out.Host},
                         {"default_cwd", &out.DefaultCwd},
                         {"agent", &out.Agent}});
}

// ---------------------------------------------------------------- envelopes

namespace {

// JSON has no form for NaN or infinities: such a cost cannot be encoded.
base::Status Encodable(const AnyPayload& payload) {
  const auto* update = std::get_if<UpdatePayload>(&payload);
  if (!update || std::isfinite(update->CostUSD)) return {};
  if (std::isnan(update->CostUSD)) return base::Fail("json: unsupported value: NaN");
  return base::Fail(update->CostUSD > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

base::Result<Envelope> NewEnvelope(std::string message_id, std::string turn_id, MessageType type,
                                   const AnyPayload& payload) {
  if (auto st = Encodable(payload); !st) {
    return base::Fail(
        base::Error::WithCause("marshal " + std::string(type) + " payload: " + st.error().message(), st.error()));
  }
  Envelope env;
  env.MessageID = std::move(message_id);
  env.TurnID = std::move(turn_id);
  env.Type = std::string(type);
  std::visit(
      [&](const auto& p) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) AppendJSON(env.Payload, p);
      },
      payload);
  return env;
}

base::Status AppendEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                            std::string_view activity_channel_id, MessageType type, const AnyPayload& payload,
                            std::string_view error) {
  if (auto st = Encodable(payload); !st) {
    return base::Fail(
        base::Error::WithCause("marshal " + std::string(type) + " payload: " + st.error().message(), st.error()));
  }
  bool first = true;
  out.push_back('{');
  Str(out, first, "message_id", message_id);
  Str(out, first, "turn_id", turn_id);
  StrOmitEmpty(out, first, "activity_channel_id", activity_channel_id);
  Str(out, first, "type", type);
  std::visit(
      [&](const auto& p) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          Key(out, first, "payload");
          AppendJSON(out, p);
        }
      },
      payload);
  StrOmitEmpty(out, first, "error", error);
  out.push_back('}');
  return {};
}

void AppendChunkEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                         std::string_view activity_channel_id, std::string_view text) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "message_id", message_id);
  Str(out, first, "turn_id", turn_id);
  StrOmitEmpty(out, first, "activity_channel_id", activity_channel_id);
  Str(out, first, "type", TypeUpdate);
  Key(out, first, "payload");
  bool inner = true;
  out.push_back('{');
  Str(out, inner, "kind", KindMessageChunk);
  Str(out, inner, "text", text);
  out += "}}";
}

}  // namespace mirn::acp
