// The bus message format: the envelope every bus message is, its payload
// records, the message types and update kinds, and the discovery answer.
//
// Encoding writes members in their fixed order as compact JSON and leaves out
// the members that are "omitted when empty". Decoding ignores unknown members
// and treats missing members and null as empty; it builds no tree of what it
// does not keep, and refuses nesting deeper than kMaxJSONDepth.
//
// Two versions of the format: protocol 1 is what every platform gets;
// protocol 2 adds members and kinds (all omitted when empty, so a protocol-1
// record encodes exactly as before) and the control messages of control.hpp,
// for the clients that ask for them. docs/PROTOCOL.md describes both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/acp/control.hpp"
#include "common/base/error.hpp"

namespace mirn::acp {

// The deepest nesting of arrays and objects a decoded message may have; the
// top-level object counts as 1.
inline constexpr int kMaxJSONDepth = 64;

// The versions of the format. A client asks for the extensions with a
// "protocol" member of at least kProtocolExtended (see PromptPayload and
// DiscoverRequest); the bridge speaks no version above it.
inline constexpr int64_t kProtocolToday = 1;
inline constexpr int64_t kProtocolExtended = 2;

using MessageType = std::string_view;
inline constexpr MessageType TypePrompt = "prompt";
inline constexpr MessageType TypeCancel = "cancel";
inline constexpr MessageType TypePermissionResponse = "permission_response";
inline constexpr MessageType TypeSessionStarted = "session_started";
inline constexpr MessageType TypeUpdate = "update";
inline constexpr MessageType TypePermissionRequest = "permission_request";
inline constexpr MessageType TypeResult = "result";
// Protocol 2: the control messages (control.hpp) and their answer.
inline constexpr MessageType TypeSetMode = "set_mode";
inline constexpr MessageType TypeSetConfigOption = "set_config_option";
inline constexpr MessageType TypeListSessions = "list_sessions";
inline constexpr MessageType TypeOpenSession = "open_session";
inline constexpr MessageType TypeCloseSession = "close_session";
inline constexpr MessageType TypeControlResult = "control_result";

using UpdateKind = std::string_view;
inline constexpr UpdateKind KindMessageChunk = "message_chunk";
inline constexpr UpdateKind KindToolStart = "tool_start";
inline constexpr UpdateKind KindToolEnd = "tool_end";
inline constexpr UpdateKind KindUsage = "usage";
// Protocol 2.
inline constexpr UpdateKind KindThoughtChunk = "thought_chunk";
inline constexpr UpdateKind KindUserChunk = "user_chunk";
inline constexpr UpdateKind KindToolUpdate = "tool_update";
inline constexpr UpdateKind KindPlan = "plan";
inline constexpr UpdateKind KindSessionInfo = "session_info";
inline constexpr UpdateKind KindMode = "mode";
inline constexpr UpdateKind KindConfigOptions = "config_options";
inline constexpr UpdateKind KindCommands = "commands";

// The option kind exactly as the agent sent it.
using PermissionOptionKind = std::string;

struct Envelope {
  std::string MessageID{};
  std::string TurnID{};
  std::string ActivityChannelID{};
  std::string Type{};
  std::string Payload{};  // raw JSON, kept byte for byte as received
  std::string Error{};
};

// A file sent with a prompt (protocol 2). Type "image" and "audio" carry
// MimeType and Data (base64); "resource" an embedded text file (URI,
// MimeType, Text); "resource_link" a reference (URI, Name, MimeType).
struct Attachment {
  std::string Type{};
  std::string MimeType{};
  std::string Data{};
  std::string URI{};
  std::string Name{};
  std::string Text{};
};

struct PromptPayload {
  std::string Question{};
  std::string ACPSessionID{};
  std::string Cwd{};
  int64_t Protocol = 0;  // kProtocolExtended or more: the conversation asks for protocol 2
  std::vector<Attachment> Attachments{};
};

struct PermissionResponsePayload {
  std::string PermissionID{};
  std::string OptionID{};
  bool Cancelled = false;
};

struct SessionStartedPayload {
  std::string ACPSessionID{};
  std::string Cwd{};
};

struct ResultPayload {
  std::string Answer{};
  std::string StopReason{};
};

// Where a tool call works: a file, and a line in it when known.
struct ToolLocation {
  std::string Path{};
  std::optional<int64_t> Line{};
};

// What a tool call shows. Type "diff": Path, OldText (empty for a new
// file), NewText; "text": Text; "terminal": TerminalID; "image": MimeType
// (the image itself is not forwarded).
struct ToolContent {
  std::string Type{};
  std::string Path{};
  std::string OldText{};
  std::string NewText{};
  std::string Text{};
  std::string TerminalID{};
  std::string MimeType{};
};

// One entry of the agent's plan, its texts as the agent sent them.
struct PlanEntry {
  std::string Content{};
  std::string Status{};
  std::string Priority{};
};

// A mode the agent's session can be in.
struct SessionMode {
  std::string ID{};
  std::string Name{};
  std::string Description{};
};

// A slash command the agent offers.
struct AvailableCommand {
  std::string Name{};
  std::string Description{};
  std::string InputHint{};
};

// One record for all update kinds. The members up to CostUSD are those of
// protocol 1; the others are filled only for protocol 2 and, being omitted
// when empty, leave a protocol-1 update's encoding as it was.
struct UpdatePayload {
  std::string Kind{};
  std::string ToolCallID{};
  std::string Title{};
  std::string ToolKind{};
  std::string Status{};
  std::string Text{};
  int64_t ContextUsed = 0;
  int64_t ContextSize = 0;
  double CostUSD = 0;
  // usage
  std::string CostCurrency{};
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedReadTokens = 0;
  int64_t CachedWriteTokens = 0;
  int64_t ThoughtTokens = 0;
  int64_t TotalTokens = 0;
  // tool_start, tool_update, tool_end
  std::vector<ToolLocation> Locations{};
  std::vector<ToolContent> Content{};
  std::string RawInput{};   // compact JSON; empty when absent
  std::string RawOutput{};  // compact JSON; empty when absent
  // plan
  std::vector<PlanEntry> Entries{};
  // session_info (with Title)
  std::string UpdatedAt{};
  // mode
  std::string CurrentModeID{};
  std::vector<SessionMode> Modes{};
  // config_options: the agent's list, compact JSON
  std::string ConfigOptions{};
  // commands
  std::vector<AvailableCommand> Commands{};
};

struct FileDiff {
  std::string Path{};
  std::string OldText{};
  std::string NewText{};
};

struct PermissionOption {
  std::string OptionID{};
  std::string Name{};
  PermissionOptionKind Kind{};
};

struct PermissionRequestPayload {
  std::string PermissionID{};
  std::string ToolCallID{};
  std::string Title{};
  std::string ToolKind{};
  std::string RawInput{};  // raw JSON; empty when absent
  std::vector<std::string> Locations{};
  std::vector<FileDiff> Diffs{};
  std::vector<PermissionOption> Options{};  // empty is written as null
};

struct BridgeInfo {
  std::string BridgeID{};
  std::string Profile{};
  std::string Host{};
  std::string DefaultCwd{};
  std::string Agent{};
};

// Any payload record, or none (monostate).
using AnyPayload = std::variant<std::monostate, PromptPayload, PermissionResponsePayload, SessionStartedPayload,
                                ResultPayload, UpdatePayload, PermissionRequestPayload, ControlResultPayload>;

// Compact JSON of each record, appended to `out`.
void AppendJSON(std::string& out, const Envelope& v);
void AppendJSON(std::string& out, const Attachment& v);
void AppendJSON(std::string& out, const PromptPayload& v);
void AppendJSON(std::string& out, const PermissionResponsePayload& v);
void AppendJSON(std::string& out, const SessionStartedPayload& v);
void AppendJSON(std::string& out, const ResultPayload& v);
void AppendJSON(std::string& out, const ToolLocation& v);
void AppendJSON(std::string& out, const ToolContent& v);
void AppendJSON(std::string& out, const PlanEntry& v);
void AppendJSON(std::string& out, const SessionMode& v);
void AppendJSON(std::string& out, const AvailableCommand& v);
void AppendJSON(std::string& out, const UpdatePayload& v);
void AppendJSON(std::string& out, const FileDiff& v);
void AppendJSON(std::string& out, const PermissionOption& v);
void AppendJSON(std::string& out, const PermissionRequestPayload& v);
void AppendJSON(std::string& out, const BridgeInfo& v);

template <typename T>
std::string ToJSON(const T& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

// Reads one JSON document into a record; unknown members are ignored. When a
// member has the wrong type, or the nesting is too deep, the error says so
// and the record still holds the members that could be read (an envelope's
// turn id, say).
base::Status FromJSON(std::string_view json, Envelope& out);
base::Status FromJSON(std::string_view json, PromptPayload& out);
base::Status FromJSON(std::string_view json, PermissionResponsePayload& out);
base::Status FromJSON(std::string_view json, SessionStartedPayload& out);
base::Status FromJSON(std::string_view json, ResultPayload& out);
base::Status FromJSON(std::string_view json, UpdatePayload& out);
base::Status FromJSON(std::string_view json, PermissionRequestPayload& out);
base::Status FromJSON(std::string_view json, BridgeInfo& out);

// An outbound envelope; the payload (if any) is encoded into Payload. Fails with
// "marshal <type> payload: ..." when it cannot be encoded (a cost that is not finite).
base::Result<Envelope> NewEnvelope(std::string message_id, std::string turn_id, MessageType type,
                                   const AnyPayload& payload = std::monostate{});

// Appends the compact JSON of the envelope NewEnvelope would make from these
// parts (with ActivityChannelID and Error set), byte for byte, without the
// intermediate record. Fails like NewEnvelope; `out` is then unchanged.
base::Status AppendEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                            std::string_view activity_channel_id, MessageType type, const AnyPayload& payload,
                            std::string_view error);

// Appends what AppendEnvelope makes of a "message_chunk" update holding
// `text` (never empty), byte for byte, straight from the text.
void AppendChunkEnvelope(std::string& out, std::string_view message_id, std::string_view turn_id,
                         std::string_view activity_channel_id, std::string_view text);

// Reads the payload of an inbound envelope as record T.
template <typename T>
base::Result<T> DecodePayload(const Envelope& env) {
  if (env.Payload.empty()) return base::Fail(env.Type + " envelope has no payload");
  T out{};
  if (auto st = FromJSON(env.Payload, out); !st) {
    return base::Fail(base::Error::WithCause("decode " + env.Type + " payload: " + st.error().message(), st.error()));
  }
  return out;
}

}  // namespace mirn::acp
