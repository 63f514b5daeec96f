/*
 * Converts control payloads between their structs and JSON text, and checks the members a request
 * needs. Each encoder writes its members in a fixed order and passes one `first` flag through the
 * helper calls, so that commas fall only between members. Decoding takes two ways: objects made
 * only of strings go through ReadFlatObject, while those with raw JSON or a list are parsed into a
 * document first. A missing member is no decoding error, so CheckRequired has to be called after
 * FromJSON for the payloads that have one.
 */
#include "common/acp/control.hpp"

#include <nlohmann/json.hpp>

#include "common/acp/flat_reader.hpp"
#include "common/acp/json_parts.hpp"

namespace mirn::acp {

using nlohmann::json;
using namespace parts;

// ---------------------------------------------------------------- encoding

void AppendJSON(std::string& out, const SetModePayload& v) {
  bool first = true;
  out.push_back('{');
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  // Written even when empty; the reader then gets an empty mode_id, which CheckRequired refuses.
  Str(out, first, "mode_id", v.ModeID);
  out.push_back('}');
}

void AppendJSON(std::string& out, const SetConfigOptionPayload& v) {
  bool first = true;
  out.push_back('{');
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  Str(out, first, "config_id", v.ConfigID);
  // Value is JSON text already and goes in unquoted and unescaped, so a string must be held with
  // its own quotes.
  RawOmitEmpty(out, first, "value", v.Value);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ListSessionsPayload& v) {
  bool first = true;
  out.push_back('{');
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  StrOmitEmpty(out, first, "cursor", v.Cursor);
  out.push_back('}');
}

void AppendJSON(std::string& out, const OpenSessionPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "acp_session_id", v.ACPSessionID);
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  out.push_back('}');
}

void AppendJSON(std::string& out, const CloseSessionPayload& v) {
  bool first = true;
  out.push_back('{');
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  out.push_back('}');
}

void AppendJSON(std::string& out, const SessionInfo& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "acp_session_id", v.ACPSessionID);
  Str(out, first, "cwd", v.Cwd);
  StrOmitEmpty(out, first, "title", v.Title);
  StrOmitEmpty(out, first, "updated_at", v.UpdatedAt);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ControlResultPayload& v) {
  bool first = true;
  out.push_back('{');
  Str(out, first, "request", v.Request);
  StrOmitEmpty(out, first, "acp_session_id", v.ACPSessionID);
  StrOmitEmpty(out, first, "cwd", v.Cwd);
  StrOmitEmpty(out, first, "current_mode_id", v.CurrentModeID);
  RawOmitEmpty(out, first, "config_options", v.ConfigOptions);
  // Tells "no list" from "an empty list": without a value the member is left out, with an empty
  // vector it is written as [].
  if (v.Sessions) {
    Key(out, first, "sessions");
    out.push_back('[');
    for (size_t i = 0; i < v.Sessions->size(); ++i) {
      if (i) out.push_back(',');
      AppendJSON(out, (*v.Sessions)[i]);
    }
    out.push_back(']');
  }
  StrOmitEmpty(out, first, "next_cursor", v.NextCursor);
  out.push_back('}');
}

// ---------------------------------------------------------------- checks

base::Status CheckRequired(const SetModePayload& v) {
  if (v.ModeID.empty()) return base::Fail("set_mode payload has no mode_id");
  return {};
}

base::Status CheckRequired(const SetConfigOptionPayload& v) {
  if (v.ConfigID.empty()) return base::Fail("set_config_option payload has no config_id");
  // Value is raw JSON, so false or an empty string still passes: their texts are the word false
  // and a pair of quotes.
  if (v.Value.empty()) return base::Fail("set_config_option payload has no value");
  return {};
}

base::Status CheckRequired(const OpenSessionPayload& v) {
  if (v.ACPSessionID.empty()) return base::Fail("open_session payload has no acp_session_id");
  return {};
}

// ---------------------------------------------------------------- decoding

base::Status FromJSON(std::string_view text, SetModePayload& out) {
  // Unknown members are skipped, and a null member or a null document leaves the fields as they
  // were. After a wrong type or a repeated member the readable values are stored all the same, so
  // out may be partly filled on failure.
  return ReadFlatObject(text, "SetModePayload", {{"acp_session_id", &out.ACPSessionID}, {"mode_id", &out.ModeID}});
}

base::Status FromJSON(std::string_view text, SetConfigOptionPayload& out) {
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "SetConfigOptionPayload");
  if (!obj) return base::Fail(obj.error());
  MIRN_ACP_TRY(GetString(*obj, "acp_session_id", out.ACPSessionID));
  MIRN_ACP_TRY(GetString(*obj, "config_id", out.ConfigID));
  // A select's value id or a boolean; anything else is not a value of an option.
  if (const json* v = Find(*obj, "value")) {
    if (!v->is_string() && !v->is_boolean()) return base::Fail(WrongType(*v, "value", "string or bool"));
    // Dumped back to text so that Value keeps the kind: the string "opus" stays quoted, true does
    // not. The replace handler matters because dump would otherwise throw on invalid UTF-8.
    out.Value = v->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return {};
}

base::Status FromJSON(std::string_view text, ListSessionsPayload& out) {
  return ReadFlatObject(text, "ListSessionsPayload", {{"cwd", &out.Cwd}, {"cursor", &out.Cursor}});
}

base::Status FromJSON(std::string_view text, OpenSessionPayload& out) {
  return ReadFlatObject(text, "OpenSessionPayload", {{"acp_session_id", &out.ACPSessionID}, {"cwd", &out.Cwd}});
}

base::Status FromJSON(std::string_view text, CloseSessionPayload& out) {
  return ReadFlatObject(text, "CloseSessionPayload", {{"acp_session_id", &out.ACPSessionID}});
}

namespace {

// GetList calls this for the entries of "sessions"; the first member that fails ends the reading
// with its error.
base::Status ReadSessionInfo(const json* o, SessionInfo& s) {
  MIRN_ACP_TRY(GetString(o, "acp_session_id", s.ACPSessionID));
  MIRN_ACP_TRY(GetString(o, "cwd", s.Cwd));
  MIRN_ACP_TRY(GetString(o, "title", s.Title));
  return GetString(o, "updated_at", s.UpdatedAt);
}

}  // namespace

base::Status FromJSON(std::string_view text, ControlResultPayload& out) {
  auto doc = ParseDocument(text);
  if (!doc) return base::Fail(doc.error());
  auto obj = AsObject(*doc, "ControlResultPayload");
  if (!obj) return base::Fail(obj.error());
  const json* o = *obj;
  MIRN_ACP_TRY(GetString(o, "request", out.Request));
  MIRN_ACP_TRY(GetString(o, "acp_session_id", out.ACPSessionID));
  MIRN_ACP_TRY(GetString(o, "cwd", out.Cwd));
  MIRN_ACP_TRY(GetString(o, "current_mode_id", out.CurrentModeID));
  // No type is checked here, so whoever uses ConfigOptions must parse it and judge its shape.
  GetRaw(o, "config_options", out.ConfigOptions);
  if (Find(o, "sessions")) {
    // Filled apart from out, so a bad entry returns before out.Sessions is touched. The members
    // read above are already set by then.
    std::vector<SessionInfo> sessions;
    MIRN_ACP_TRY(GetList(o, "sessions", "SessionInfo", sessions, ReadSessionInfo));
    out.Sessions = std::move(sessions);
  }
  return GetString(o, "next_cursor", out.NextCursor);
}

}  // namespace mirn::acp
