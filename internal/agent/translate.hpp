// What the agent's protocol says, as bus records: one session/update as
// the updates a conversation is sent (protocol 1: the four kinds of today;
// protocol 2: every kind, with its members), the usage a session/prompt
// answer reports, the session state of a session/new, session/load or
// session/resume answer, what the initialize answer says the agent can do,
// and a session/list answer. Pure functions of their input.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/acp/control.hpp"
#include "common/acp/discover.hpp"
#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::agent {

// A JSON value as compact text; invalid UTF-8 is replaced, never thrown on.
std::string CompactJSON(const nlohmann::json& v);

// What translating an update needs to know of its conversation and session.
struct UpdateContext {
  // The conversation asked for protocol 2.
  bool extended = false;
  // The modes the session's new/load answer listed; a mode update repeats them.
  std::span<const acp::SessionMode> modes{};
};

// The bus updates of one session/update notification (its params), in the
// order they are published: none for a kind the conversation's protocol
// does not forward; a message_chunk (its text also belongs to the turn's
// answer) or another kind; for protocol 2 also a usage update when the
// agent put token counts in the update's _meta.usage. A member of the
// wrong type drops the whole notification: "malformed session/update: ...".
base::Result<std::vector<acp::UpdatePayload>> TranslateUpdate(const nlohmann::json& params, const UpdateContext& ctx);

// The usage a session/prompt answer reports (protocol 2, published just
// before the turn's result): its "usage" (input, output, cached, thought and
// total tokens), else the same members in "_meta.usage", else
// "_meta.quota.token_count" (input_tokens, output_tokens). None when the
// answer reports no token count.
std::optional<acp::UpdatePayload> PromptAnswerUsage(const nlohmann::json& answer);

// The session state an answer to session/new, session/load or
// session/resume carries, as protocol 2 publishes it after
// session_started: a mode update (current mode and the list of modes) and a
// config_options update, each when the answer has it.
std::vector<acp::UpdatePayload> SessionStateUpdates(const nlohmann::json& answer);

// What the initialize answer says of the agent: its name and version, what
// a prompt may carry, which session methods it offers.
struct AgentFacts {
  acp::AgentInfo Info;
  acp::PromptCapabilities Prompt;
  acp::SessionCapabilities Session;
};
AgentFacts ReadAgentFacts(const nlohmann::json& init);

// A session/list answer as the control_result of list_sessions. Fails with
// "acp session/list: the agent's answer has no list of sessions" when it
// holds none, and names a member of the wrong type.
base::Result<acp::ControlResultPayload> ListSessionsResult(const nlohmann::json& answer);

}  // namespace mirn::agent
