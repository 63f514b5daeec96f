/*
 * Converts the bus records to and from compact JSON. Each AppendJSON overload appends one object
 * to a string, and payload writers call the overloads of the records nested in them. Decoding
 * takes two routes: flat members go through ReadFlatObject, while nested lists and raw values are
 * read from a tree built by ParseDocument. The envelope's payload takes neither: a hand scanner
 * finds its bytes in the text, which must have been checked as valid JSON first. NewEnvelope
 * builds an envelope record with its payload already encoded, whereas AppendEnvelope and
 * AppendChunkEnvelope write the whole message straight into the output.
 */
#include "common/acp/types.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/acp/flat_reader.hpp"
#include "common/acp/json_parts.hpp"
#include "common/base/text.hpp"

namespace mirn::acp {

namespace {

using nlohmann::json;
using namespace parts;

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
  // Reached when the closing quote is missing.
  return std::string_view::npos;
}

// End of the value that starts at s[i] (the document is already known valid).
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, which is enough because a valid document pairs them
    // correctly. In {"a":[1]} the depth goes 1, 2, 1, 0, and the index after the last brace is
    // returned.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are jumped over whole, so a bracket inside one, as in {"a":"}"}, does not change
      // the depth. The `continue` keeps the character after the string from being skipped.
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
  // Numbers, true, false and null have no closing mark, so they run up to a separator or the end:
  // from the 1 in 12,"b":3 the scan stops at the comma.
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
  // Members written with Str are present even when empty; those written with StrOmitEmpty vanish,
  // and a reader cannot tell that from an empty text.
  Str(out, first, "message_id", v.MessageID);
  Str(out, first, "turn_id", v.TurnID);
  StrOmitEmpty(out, first, "activity_channel_id", v.ActivityChannelID);
  Str(out, first, "type", v.Type);
  // The payload is JSON text already and is copied as it stands, not quoted or formatted again.
  RawOmitEmpty(out, first, "payload", v.Payload);
  StrOmitEmpty(out, first, "error", v.Error);
  out.push_back('}');
}

void AppendJSON(std::string& out, const Attachment& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "type", v.Type);
  StrOmitEmpty(out, first, "mime_type", v.MimeType);
  StrOmitEmpty(out, first, "data", v.Data);
  StrOmitEmpty(out, first, "uri", v.URI);
  StrOmitEmpty(out, first, "name", v.Name);
  StrOmitEmpty(out, first, "text", v.Text);
  out.push_back('}');
}

void AppendJSON(std::string& out, const PromptPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "question", v.Question);
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  IntOmitZero(out, first, "protocol", v.Protocol);
  ListOmitEmpty(out, first, "attachments", v.Attachments,
                [](std::string& o, const Attachment& a) { AppendJSON(o, a); });
  out.push_back('}');
}

void AppendJSON(std::string& out, const PermissionResponsePayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "permission_id", v.PermissionID);
  StrOmitEmpty(out, first, "option_id", v.OptionID);
  // Written only when true. A reader that starts from a false field gets the same value back from
  // the missing member.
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
  // A count of zero is left out, so on the wire it looks the same as a count that was not
  // reported.
  IntOmitZero(out, first, "context_used", v.ContextUsed);
  IntOmitZero(out, first, "context_size", v.ContextSize);
  FloatOmitZero(out, first, "cost_usd", v.CostUSD);
  // Protocol 2; all omitted when empty, so protocol-1 updates stay as they were.
  StrOmitEmpty(out, first, "cost_currency", v.CostCurrency);
  IntOmitZero(out, first, "input_tokens", v.InputTokens);
  IntOmitZero(out, first, "output_tokens", v.OutputTokens);
  IntOmitZero(out, first, "cached_read_tokens", v.CachedReadTokens);
  IntOmitZero(out, first, "cached_write_tokens", v.CachedWriteTokens);
  IntOmitZero(out, first, "thought_tokens", v.ThoughtTokens);
  IntOmitZero(out, first, "total_tokens", v.TotalTokens);
  // One generic lambda serves every list below: overload resolution picks the AppendJSON for the
  // element type, so a new element type needs its own overload.
  auto element = [](std::string& o, const auto& e) { AppendJSON(o, e); };
  ListOmitEmpty(out, first, "locations", v.Locations, element);
  ListOmitEmpty(out, first, "content", v.Content, element);
  // Raw members must hold valid JSON text or be empty, because nothing here checks them before
  // they enter the output.
  RawOmitEmpty(out, first, "raw_input", v.RawInput);
  RawOmitEmpty(out, first, "raw_output", v.RawOutput);
  ListOmitEmpty(out, first, "entries", v.Entries, element);
  StrOmitEmpty(out, first, "updated_at", v.UpdatedAt);
  StrOmitEmpty(out, first, "current_mode_id", v.CurrentModeID);
  ListOmitEmpty(out, first, "modes", v.Modes, element);
  RawOmitEmpty(out, first, "config_options", v.ConfigOptions);
  ListOmitEmpty(out, first, "commands", v.Commands, element);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ToolLocation& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "path", v.Path);
  // The line is optional, not zero-means-absent: a line set to 0 is written as "line":0, and only
  // an unset one is left out.
  if (v.Line) Int(out, first, "line", *v.Line);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ToolContent& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "type", v.Type);
  // The type decides which fields go out; fields belonging to another type are dropped even when
  // filled.
  if (v.Type == "diff") {
    Str(out, first, "path", v.Path);
    StrOmitEmpty(out, first, "old_text", v.OldText);
    // Written even when empty, so a diff whose new text is empty still states it, while an empty
    // old text is left out.
    Str(out, first, "new_text", v.NewText);
  } else if (v.Type == "text") {
    Str(out, first, "text", v.Text);
  } else if (v.Type == "terminal") {
    Str(out, first, "terminal_id", v.TerminalID);
  } else {
    // Any other type carries just its type and, when known, its MIME type.
    StrOmitEmpty(out, first, "mime_type", v.MimeType);
  }
  out.push_back('}');
}

void AppendJSON(std::string& out, const PlanEntry& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "content", v.Content);
  Str(out, first, "status", v.Status);
  Str(out, first, "priority", v.Priority);
  out.push_back('}');
}

void AppendJSON(std::string& out, const SessionMode& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "id", v.ID);
  Str(out, first, "name", v.Name);
  StrOmitEmpty(out, first, "description", v.Description);
  out.push_back('}');
}

void AppendJSON(std::string& out, const AvailableCommand& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "name", v.Name);
  Str(out, first, "description", v.Description);
  StrOmitEmpty(out, first, "input_hint", v.InputHint);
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
  // Locations are plain path strings in this record, not the objects that an update writes under
  // the same key.
  ListOmitEmpty(out, first, "locations", v.Locations,
                [](std::string& o, const std::string& path) { base::AppendJSONString(o, path); });
  ListOmitEmpty(out, first, "diffs", v.Diffs, [](std::string& o, const FileDiff& d) { AppendJSON(o, d); });
  // This member is present in any case: an empty list is written as null, where ListOmitEmpty
  // would drop the key. The decoder below reads that null as no options.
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

namespace {

// Whether the raw key (with its quotes) of a member names `name`, escaped or not.
bool KeyIs(std::string_view raw_key, std::string_view name) {
  // Without a backslash the raw bytes are the key itself, so they are compared without a parse.
  // For "payload" the raw key is 9 bytes: 7 for the name and 2 for the quotes.
  if (raw_key.find('\\') == std::string_view::npos) {
    return raw_key.size() == name.size() + 2 && raw_key.substr(1, name.size()) == name;
  }
  json k = json::parse(raw_key.begin(), raw_key.end(), nullptr, false);
  return k.is_string() && k.get_ref<const std::string&>() == name;
}

// Calls `member(raw_key, raw_value)` for each top-level member of the object
// `text` (known to be valid JSON), in order, with the bytes of its key
// (quotes included) and of its value; nothing is built, however deep a value
// nests. `member` returns false to stop.
template <typename Member>
void ForEachMember(std::string_view text, Member member) {
  size_t i = SkipSpace(text, 0);
  // A document that is null, or anything else but an object, yields no members.
  if (i >= text.size() || text[i] != '{') return;
  ++i;
  while (true) {
    i = SkipSpace(text, i);
    // An empty object ends here, since its closing brace stands where the first key would.
    if (i >= text.size() || text[i] != '"') break;
    size_t key_end = SkipString(text, i);
    if (key_end == std::string_view::npos) break;
    std::string_view raw_key = text.substr(i, key_end - i);
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipSpace(text, i + 1);
    size_t value_end = SkipValue(text, i);
    if (value_end == std::string_view::npos) break;
    // Both views point into `text`, so a callback that wants to keep the bytes must copy them.
    if (!member(raw_key, text.substr(i, value_end - i))) break;
    i = SkipSpace(text, value_end);
    // Anything but a comma ends the walk; in a valid object that is the closing brace.
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
}

// The text a raw value holds, or "" when it is not a JSON string.
std::string TextOf(std::string_view raw_value) {
  if (raw_value.empty() || raw_value.front() != '"') return "";
  // The parse removes the quotes and resolves the escapes.
  json v = json::parse(raw_value.begin(), raw_value.end(), nullptr, false);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

base::Status FromJSON(std::string_view text, Envelope& out) {
  // Starts from an empty record, so a reused one keeps nothing from an earlier message. The
  // payload decoders below do not reset theirs: members missing from the text keep the values they
  // had, and lists are appended to.
  out = Envelope{};
  MIRN_ACP_TRY(ReadFlatObject(text, "Envelope",
                              {{"message_id", &out.MessageID},
                               {"turn_id", &out.TurnID},
                               {"activity_channel_id", &out.ActivityChannelID},
                               {"type", &out.Type},
                               {"error", &out.Error}}));
  // The payload's own bytes: the top-level "payload" member, which may be
  // given once.
  bool twice = false, seen = false;
  // This walk relies on ReadFlatObject having accepted the text, because SkipValue does not
  // validate. A null payload is kept as the four characters null, unlike the flat members, whose
  // targets null leaves alone.
  ForEachMember(text, [&](std::string_view raw_key, std::string_view raw_value) {
    if (!KeyIs(raw_key, "payload")) return true;
    // On the first payload `seen` is still false, so `twice` stays false; on a second one it turns
    // true and the walk stops.
    twice = seen;
    seen = true;
    out.Payload.assign(raw_value);
    return !twice;
  });
  if (twice) return base::Fail(DuplicateMember("payload"));
  return {};
}

// Reads just the two routing members and is more lenient than FromJSON: a member of the wrong type
// reads as "" instead of failing, and only text that is not a valid JSON object gives nullopt.
std::optional<EnvelopeHead> ReadEnvelopeHead(std::string_view text) {
  // Validity is checked without building the document: the check keeps one
  // bit per level of nesting.
  if (!json::accept(text.begin(), text.end())) return std::nullopt;
  // A valid null document is refused here, although FromJSON accepts it as an empty record.
  if (size_t i = SkipSpace(text, 0); i >= text.size() || text[i] != '{') return std::nullopt;
  EnvelopeHead head;
  ForEachMember(text, [&](std::string_view raw_key, std::string_view raw_value) {
    if (KeyIs(raw_key, "type")) head.Type = TextOf(raw_value);
    if (KeyIs(raw_key, "turn_id")) head.TurnID = TextOf(raw_value);
    // The walk runs to the end of the object, so when a member is repeated its last value wins.
    return true;
  });
  return head;
}

namespace {

// Used by GetList for each attachment. `o` is nullptr for a null element, which leaves the record
// empty; the first member of the wrong type ends the read.
base::Status ReadAttachment(const json* o, Attachment& a) {
  MIRN_ACP_TRY(GetString(o, "type", a.Type));
  MIRN_ACP_TRY(GetString(o, "mime_type", a.MimeType));
  MIRN_ACP_TRY(GetString(o, "data", a.Data));
  MIRN_ACP_TRY(GetString(o, "uri", a.URI));
  MIRN_ACP_TRY(GetString(o, "name", a.Name));
  return GetString(o, "text", a.Text);
}

}  // namespace

base::Status FromJSON(std::string_view text, PromptPayload& out) {
  MIRN_ACP_TRY(ReadFlatObject(text, "PromptPayload",
                              {{"question", &out.Question},
                               {"acp_session_id", &out.ACPSessionID},
                               {"cwd", &out.Cwd},
                               {"protocol", &out.Protocol}}));
  // Attachments are the one nested member: only a prompt that may hold
  // them is read a second time, as a tree.
  if (text.find("\"attachments\"") == std::string_view::npos && text.find('\\') == std::string_view::npos) return {};
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "PromptPayload");
  if (!obj) return base::Fail(obj.error());
  // A null document arrives as a nullptr object, in which GetList finds no list and succeeds.
  return GetList(*obj, "attachments", "Attachment", out.Attachments, ReadAttachment);
}

// All members are flat, so one pass without a tree is enough. A missing "cancelled" leaves the
// field as the caller set it.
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

namespace {

base::Status ReadLocation(const json* o, ToolLocation& l) {
  MIRN_ACP_TRY(GetString(o, "path", l.Path));
  // Find tells a missing or null line from a given one, so Line stays unset for the first and is
  // set even for "line":0.
  if (Find(o, "line")) {
    int64_t line = 0;
    MIRN_ACP_TRY(GetInt(o, "line", line));
    l.Line = line;
  }
  return {};
}

// Reads every field whatever the type says, so unlike the writer it does not drop fields that
// belong to another type.
base::Status ReadContent(const json* o, ToolContent& c) {
  MIRN_ACP_TRY(GetString(o, "type", c.Type));
  MIRN_ACP_TRY(GetString(o, "path", c.Path));
  MIRN_ACP_TRY(GetString(o, "old_text", c.OldText));
  MIRN_ACP_TRY(GetString(o, "new_text", c.NewText));
  MIRN_ACP_TRY(GetString(o, "text", c.Text));
  MIRN_ACP_TRY(GetString(o, "terminal_id", c.TerminalID));
  return GetString(o, "mime_type", c.MimeType);
}

base::Status ReadPlanEntry(const json* o, PlanEntry& e) {
  MIRN_ACP_TRY(GetString(o, "content", e.Content));
  MIRN_ACP_TRY(GetString(o, "status", e.Status));
  return GetString(o, "priority", e.Priority);
}

base::Status ReadMode(const json* o, SessionMode& m) {
  MIRN_ACP_TRY(GetString(o, "id", m.ID));
  MIRN_ACP_TRY(GetString(o, "name", m.Name));
  return GetString(o, "description", m.Description);
}

base::Status ReadCommand(const json* o, AvailableCommand& c) {
  MIRN_ACP_TRY(GetString(o, "name", c.Name));
  MIRN_ACP_TRY(GetString(o, "description", c.Description));
  return GetString(o, "input_hint", c.InputHint);
}

}  // namespace

// Reads the text twice: first the flat members, with the flat reader's refusal of duplicates, then
// the nested ones from a tree. An error in the second pass leaves the flat members already filled.
base::Status FromJSON(std::string_view text, UpdatePayload& out) {
  MIRN_ACP_TRY(ReadFlatObject(text, "UpdatePayload",
                              {{"kind", &out.Kind},
                               {"tool_call_id", &out.ToolCallID},
                               {"title", &out.Title},
                               {"tool_kind", &out.ToolKind},
                               {"status", &out.Status},
                               {"text", &out.Text},
                               {"context_used", &out.ContextUsed},
                               {"context_size", &out.ContextSize},
                               {"cost_usd", &out.CostUSD},
                               {"cost_currency", &out.CostCurrency},
                               {"input_tokens", &out.InputTokens},
                               {"output_tokens", &out.OutputTokens},
                               {"cached_read_tokens", &out.CachedReadTokens},
                               {"cached_write_tokens", &out.CachedWriteTokens},
                               {"thought_tokens", &out.ThoughtTokens},
                               {"total_tokens", &out.TotalTokens},
                               {"updated_at", &out.UpdatedAt},
                               {"current_mode_id", &out.CurrentModeID}}));
  // The nested members of protocol 2, read from a tree.
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "UpdatePayload");
  if (!obj) return base::Fail(obj.error());
  // Null for a null document; the helpers called below all accept that and read nothing.
  const json* o = *obj;
  // A member that is not an array fails with the list type in the message: for "locations":{} it
  // is json: cannot unmarshal object into field "locations" of type []ToolLocation.
  MIRN_ACP_TRY(GetList(o, "locations", "ToolLocation", out.Locations, ReadLocation));
  MIRN_ACP_TRY(GetList(o, "content", "ToolContent", out.Content, ReadContent));
  // GetRaw takes any value and has no status to check. The text is written again from the tree, so
  // spacing and member order may differ from what was sent, unlike the envelope's payload.
  GetRaw(o, "raw_input", out.RawInput);
  GetRaw(o, "raw_output", out.RawOutput);
  MIRN_ACP_TRY(GetList(o, "entries", "PlanEntry", out.Entries, ReadPlanEntry));
  MIRN_ACP_TRY(GetList(o, "modes", "SessionMode", out.Modes, ReadMode));
  GetRaw(o, "config_options", out.ConfigOptions);
  return GetList(o, "commands", "AvailableCommand", out.Commands, ReadCommand);
}

// Everything comes from a single tree here, flat members included. Reading stops at the first
// error, with the members before it already filled.
base::Status FromJSON(std::string_view text, PermissionRequestPayload& out) {
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "PermissionRequestPayload");
  if (!obj) return base::Fail(obj.error());
  const json* o = *obj;
  MIRN_ACP_TRY(GetString(o, "permission_id", out.PermissionID));
  MIRN_ACP_TRY(GetString(o, "tool_call_id", out.ToolCallID));
  MIRN_ACP_TRY(GetString(o, "title", out.Title));
  MIRN_ACP_TRY(GetString(o, "tool_kind", out.ToolKind));
  MIRN_ACP_TRY(GetStringList(o, "locations", out.Locations));
  // The lookups below use `o` directly instead of going through Find, so a null document has to
  // leave before them.
  if (!o) return {};
  if (auto it = o->find("raw_input"); it != o->end() && !it->is_null()) out.RawInput = it->dump();
  if (auto it = o->find("diffs"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(*it, "diffs", "[]FileDiff"));
    for (const json& d : *it) {
      // A null element gives a nullptr object, so it is added to the list as a FileDiff with empty
      // fields.
      auto dobj = AsObject(d, "FileDiff");
      if (!dobj) return base::Fail(dobj.error());
      FileDiff fd;
      MIRN_ACP_TRY(GetString(*dobj, "path", fd.Path));
      MIRN_ACP_TRY(GetString(*dobj, "old_text", fd.OldText));
      MIRN_ACP_TRY(GetString(*dobj, "new_text", fd.NewText));
      out.Diffs.push_back(std::move(fd));
    }
  }
  // Null and absent both mean no options, which matches the null written for an empty list.
  if (auto it = o->find("options"); it != o->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(WrongType(*it, "options", "[]PermissionOption"));
    for (const json& d : *it) {
      auto dobj = AsObject(d, "PermissionOption");
      if (!dobj) return base::Fail(dobj.error());
      PermissionOption po;
      MIRN_ACP_TRY(GetString(*dobj, "option_id", po.OptionID));
      MIRN_ACP_TRY(GetString(*dobj, "name", po.Name));
      MIRN_ACP_TRY(GetString(*dobj, "kind", po.Kind));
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
  // Null for the other payload kinds, which pass unchecked: the cost of an update is the one
  // floating-point member encoded here.
  const auto* update = std::get_if<UpdatePayload>(&payload);
  // Without this check the JSON library would write such a cost as null, and the reader would take
  // it for a cost not given.
  if (!update || std::isfinite(update->CostUSD)) return {};
  // NaN must be tested first: it fails the comparison with 0 below and would be reported as -Inf.
  if (std::isnan(update->CostUSD)) return base::Fail("json: unsupported value: NaN");
  return base::Fail(update->CostUSD > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

base::Result<Envelope> NewEnvelope(std::string message_id, std::string turn_id, MessageType type,
                                   const AnyPayload& payload) {
  if (auto st = Encodable(payload); !st) {
    // The message puts the type in front, as in marshal <type> payload: json: unsupported value:
    // NaN, and the original error is kept as the cause.
    return base::Fail(
        base::Error::WithCause("marshal " + std::string(type) + " payload: " + st.error().message(), st.error()));
  }
  Envelope env;
  env.MessageID = std::move(message_id);
  env.TurnID = std::move(turn_id);
  env.Type = std::string(type);
  std::visit(
      [&](const auto& p) {
        // A monostate stands for no payload: Payload stays empty, and encoding the envelope then
        // leaves the member out.
        if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) AppendJSON(env.Payload, p);
      },
      payload);
  return env;
}

// Writes the members in the same order as the AppendJSON for Envelope, so the two must be changed
// together. The payload is encoded in place, without a string of its own in between.
base::Status AppendEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                            std::string_view activity_channel_id, MessageType type, const AnyPayload& payload,
                            std::string_view error) {
  // Checked before the first byte is appended, so a failure leaves `out` as it was.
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
          // AppendJSON writes a bare object, so the separator and key must come first; with a
          // monostate neither is written.
          Key(out, first, "payload");
          AppendJSON(out, p);
        }
      },
      payload);
  StrOmitEmpty(out, first, "error", error);
  out.push_back('}');
  return {};
}

// Writes an update that holds one piece of message text without filling an UpdatePayload. There is
// no cost to check, so it cannot fail the way AppendEnvelope can.
void AppendChunkEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                         std::string_view activity_channel_id, std::string_view text) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "message_id", message_id);
  Str(out, first, "turn_id", turn_id);
  StrOmitEmpty(out, first, "activity_channel_id", activity_channel_id);
  Str(out, first, "type", TypeUpdate);
  Key(out, first, "payload");
  // The nested object needs its own flag: `first` is already false by now and would put a comma
  // right after the opening brace.
  bool inner = true;
  out.push_back('{');
  Str(out, inner, "kind", KindMessageChunk);
  // Written even when empty, whereas the UpdatePayload writer leaves an empty text out.
  Str(out, inner, "text", text);
  // Closes the payload first, then the envelope.
  out += "}}";
}

}  // namespace mirn::acp
