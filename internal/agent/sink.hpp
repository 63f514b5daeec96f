// The agent side of one running turn. The bridge's turn derives from it, so
// that one object holds the turn from the bus to the agent and back: the
// answer collected so far, the permission requests that wait for the user,
// and the events that leave for the bus. The client only knows which turn
// runs on which agent session.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {

// What became of a user's answer to a permission request.
enum class PermissionAnswer {
  Delivered,   // the waiting request took it
  Unknown,     // no request of that turn waits under that id
  NotOffered,  // the option was not among those offered: the agent is told cancelled
};

// The agent session a turn's prompt ended up on, as Conn tells the turn once
// it is chosen: the session, whether the agent made it for this turn, its
// working directory, and (protocol 2) the session state its new or load
// answer carried: a mode and a config_options update.
struct ChosenSession {
  std::string id;
  bool created = false;
  std::string cwd;
  std::vector<acp::UpdatePayload> state;
};

// Permission requests one turn may have waiting for the user; more are refused.
inline constexpr size_t kMaxPendingPermissions = 1024;

class TurnSink {
 public:
  TurnSink() = default;
  virtual ~TurnSink();  // answers what still waits as cancelled
  TurnSink(const TurnSink&) = delete;
  TurnSink& operator=(const TurnSink&) = delete;

  // Whether the turn's conversation asked for protocol 2: every update kind
  // with its members (translate.hpp), not only today's four.
  virtual bool Extended() const { return false; }
  // The session is chosen (before the turn begins there), on the turn's thread.
  virtual void SessionChosen(const ChosenSession& session);

  // The events of the turn, on the connection's reader thread in the
  // agent's order. They must not hold a lock another turn needs while they
  // wait; see the bridge's Outbound.
  // A piece of the answer text (already added to the answer).
  virtual void Chunk(std::string_view text) = 0;
  // Any other update: for protocol 1 a tool call that started or ended, or
  // usage figures; for protocol 2 every kind.
  virtual void Update(const acp::UpdatePayload& update) = 0;
  // A permission question for the user; an error when it could not be put.
  virtual base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) = 0;

  // Before the turn begins on the agent session its prompt ended up on:
  // waits until no other turn runs there (the caller's line of that
  // session), or until `cancel` ends (false). A session the prompt named
  // is already in line; this matters for one the agent made or gave
  // instead, whose id may repeat another's after an agent restart.
  virtual bool WaitForSession(const std::string& session_id, const base::Context& cancel);

  // The answer: message text in arrival order.
  void AppendAnswer(std::string_view text);
  std::string TakeAnswer();

  // Keeps a permission request until the user answers it; false (and
  // nothing kept) when kMaxPendingPermissions wait already.
  bool KeepPermission(const std::string& permission_id, std::vector<std::string> offered, Reply reply);
  // Hands the user's answer to the waiting request of that permission id.
  PermissionAnswer ResolvePermission(const acp::PermissionResponsePayload& answer);
  // Answers the request of `reply` as cancelled if this turn keeps it (the
  // agent withdrew it, or the question could not be put); whether it did.
  bool WithdrawPermission(const void* reply_id);
  // Answers every waiting request as cancelled (the turn ends or is cancelled).
  void WithdrawPermissions();

 private:
  struct waiting {
    std::vector<std::string> offered;  // the option ids of the request
    Reply reply;
  };

  std::mutex mu_;  // guards what follows; never held while answering the agent
  std::string answer_;
  std::map<std::string, waiting> permissions_;  // by permission id
};

// Where the updates of a session that runs no turn go (the agent's commands
// after session/new, a mode it changed by itself, a title): translated for
// protocol 2, on the reader thread. The bridge hands them to the
// conversation whose session it is, if any.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void OutsideTurn(const std::string& session_id, const acp::UpdatePayload& update) = 0;
};

// The rhythm of the agent's output as a whole, for whoever batches what the
// turns publish. On the reader thread.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // A new block of output was read; the events it carries follow.
  virtual void BlockRead() {}
  // The output paused after a burst: nothing should be held past this.
  virtual void Idle() {}
};

}  // namespace mirn::agent
