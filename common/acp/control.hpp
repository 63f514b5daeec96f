// The control messages of protocol 2: what a platform sends to steer the
// agent's sessions (set_mode, set_config_option, list_sessions,
// open_session, close_session) and the control_result each one gets.
// Encoded and decoded with the rules of types.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::acp {

// Every control payload may name the agent session; empty means the
// conversation's current one.

struct SetModePayload {
  std::string ACPSessionID{};
  std::string ModeID{};
};

struct SetConfigOptionPayload {
  std::string ACPSessionID{};
  std::string ConfigID{};
  std::string Value{};  // raw JSON: a string (a select's value id) or a boolean
};

struct ListSessionsPayload {
  std::string Cwd{};     // only the sessions of this directory
  std::string Cursor{};  // the next_cursor of an earlier answer
};

struct OpenSessionPayload {
  std::string ACPSessionID{};
  std::string Cwd{};
};

struct CloseSessionPayload {
  std::string ACPSessionID{};
};

// One agent session as session/list reports it.
struct SessionInfo {
  std::string ACPSessionID{};
  std::string Cwd{};
  std::string Title{};
  std::string UpdatedAt{};
};

// The answer to a control message that succeeded: Request is the control
// message's type, the rest what that request gives back (a failure is an
// envelope with an error and no payload).
struct ControlResultPayload {
  std::string Request{};
  std::string ACPSessionID{};
  std::string Cwd{};
  std::string CurrentModeID{};
  std::string ConfigOptions{};                         // raw JSON list
  std::optional<std::vector<SessionInfo>> Sessions{};  // list_sessions: written even when empty
  std::string NextCursor{};
};

void AppendJSON(std::string& out, const SetModePayload& v);
void AppendJSON(std::string& out, const SetConfigOptionPayload& v);
void AppendJSON(std::string& out, const ListSessionsPayload& v);
void AppendJSON(std::string& out, const OpenSessionPayload& v);
void AppendJSON(std::string& out, const CloseSessionPayload& v);
void AppendJSON(std::string& out, const SessionInfo& v);
void AppendJSON(std::string& out, const ControlResultPayload& v);

// The members a control message cannot do without: "set_mode payload has
// no mode_id", "set_config_option payload has no config_id" (or "no
// value"), "open_session payload has no acp_session_id".
base::Status CheckRequired(const SetModePayload& v);
base::Status CheckRequired(const SetConfigOptionPayload& v);
base::Status CheckRequired(const OpenSessionPayload& v);

base::Status FromJSON(std::string_view json, SetModePayload& out);
base::Status FromJSON(std::string_view json, SetConfigOptionPayload& out);
base::Status FromJSON(std::string_view json, ListSessionsPayload& out);
base::Status FromJSON(std::string_view json, OpenSessionPayload& out);
base::Status FromJSON(std::string_view json, CloseSessionPayload& out);
base::Status FromJSON(std::string_view json, ControlResultPayload& out);

}  // namespace mirn::acp
