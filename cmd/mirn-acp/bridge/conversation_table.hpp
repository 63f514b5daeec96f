// What the bridge remembers of each conversation that asked for protocol 2
// while it runs: its current agent session (the one its last turn ran on,
// or the one open_session opened), so that control messages without a
// session id and the agent's updates outside a turn find their
// conversation. A protocol-1 conversation leaves nothing here. Nothing of
// it is written anywhere: a restarted bridge starts empty, and a client
// names protocol 2 on every prompt.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/acp/types.hpp"

namespace mirn::cmd {

// Sessions whose updates outside a turn wait for their conversation (the
// agent sent them right after session/new, before the turn could say
// whose session it is); older ones are forgotten.
inline constexpr size_t kMaxStashedSessions = 64;

class ConversationTable {
 public:
  // The conversation speaks protocol 2 from now on.
  void MarkExtended(const std::string& conv_id);
  bool Extended(const std::string& conv_id);

  // The session is the current one of the conversation, when it speaks
  // protocol 2 (and no other conversation's). Returns the updates stashed
  // for the session, for the caller to publish.
  std::vector<acp::UpdatePayload> Bind(const std::string& conv_id, const std::string& session_id);
  // The conversation's session is none when it was `session_id`.
  void Unbind(const std::string& conv_id, const std::string& session_id);
  // The conversation's current session, if any.
  std::optional<std::string> Session(const std::string& conv_id);

  // The protocol-2 conversation whose current session this is; none, the
  // update is stashed when its kind describes the session (commands, mode,
  // config options, title): the latest of each kind is kept.
  std::optional<std::string> OwnerOrStash(const std::string& session_id, const acp::UpdatePayload& update);

 private:
  struct conversation {
    bool extended = false;
    std::string session;
  };

  std::mutex mu_;  // guards what follows
  std::map<std::string, conversation> convs_;
  std::map<std::string, std::string> owners_;  // session id → conversation id
  std::map<std::string, std::vector<acp::UpdatePayload>> stash_;
  std::deque<std::string> stashOrder_;  // the stash's sessions, oldest first
};

}  // namespace mirn::cmd
