// One turn: a prompt of one conversation, from its arrival on the bus to its
// result. The bridge creates it on the bus's delivery thread, in arrival
// order, and owns it until it ends; it runs on a thread of the bridge's turn
// pool. It is the whole turn: its route, its contexts, its place in its
// session's line, and (as the agent side's TurnSink) its answer, its
// waiting permission requests and the sink of the agent's events. Every
// turn ends: a cancelled one whose agent does not answer is cut after the
// cancel grace (agent::Config::CancelGrace).
#pragma once

#include <memory>
#include <string>

#include "cmd/mirn-acp/bridge/conversation_table.hpp"
#include "cmd/mirn-acp/bridge/outbound.hpp"
#include "cmd/mirn-acp/bridge/turn_order.hpp"
#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/logging/logging.hpp"
#include "internal/agent/conn.hpp"

namespace mirn::cmd {

// The longest error text a turn logs and publishes as it is; a longer one
// (an agent's error data can be megabytes) is cut to it.
inline constexpr size_t kMaxErrorText = 4096;
std::string CutErrorText(std::string_view text);

class Turn : public agent::TurnSink, public std::enable_shared_from_this<Turn> {
 public:
  // `place` is the turn's place in `order`'s line of the agent session its
  // prompt names.
  Turn(Route route, logging::Logger log, std::shared_ptr<Outbound> out, acp::PromptPayload prompt, TurnOrder order = {},
       TurnOrder::Place place = {});

  const Route& route() const { return route_; }
  const logging::Logger& log() const { return log_; }

  // The turn's conversation: whether it speaks protocol 2, the turn's place
  // in the conversation's line (protocol 2: the turn waits for the
  // conversation's earlier messages, control messages included), and the
  // table that learns the session the turn runs on. Before it runs.
  void UseConversation(bool extended, TurnOrder::Place place, std::shared_ptr<ConversationTable> table);

  // Asks the turn to stop, never waiting: one that has not reached the agent
  // never does (stop reason "cancelled"); a running one has its permission
  // questions withdrawn and the agent is asked to stop it, and ends with
  // the agent's answer or after the cancel grace.
  void Cancel();
  // Stops waiting for the agent: the turn ends at once with a failure.
  void Cut();

  // Waits until the turns ahead of it in its agent session have ended, or
  // until it is cancelled.
  void WaitItsTurn();
  // Runs the turn on `conn` and publishes its outcome: "session_started"
  // when the agent made a new session, then the result (or a failure result).
  void Run(const std::shared_ptr<agent::Conn>& conn);

  // The user's answer to one of the turn's permission questions.
  agent::PermissionAnswer Answer(const acp::PermissionResponsePayload& answer) { return ResolvePermission(answer); }

  // agent::TurnSink, on the agent's reader thread.
  void Chunk(std::string_view text) override;
  void Update(const acp::UpdatePayload& update) override;
  base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) override;
  bool WaitForSession(const std::string& session_id, const base::Context& cancel) override;
  bool Extended() const override { return extended_; }
  void SessionChosen(const agent::ChosenSession& session) override;

 private:
  void publishFailure(const std::string& error_text);
  void publishSessionStarted(const agent::PromptResult& session);
  void publishOutcome(agent::PromptResult result);

  const Route route_;
  const logging::Logger log_;
  const std::shared_ptr<Outbound> out_;
  acp::PromptPayload prompt_;  // the question is handed to the agent's request
  const base::Context cut_;
  const base::Context cancel_;  // a child of cut_: a cut turn is cancelled too
  TurnOrder order_;
  TurnOrder::Place place_;         // left when the turn has published its outcome
  TurnOrder::Place sessionPlace_;  // in the line of a session its prompt did not name
  bool extended_ = false;
  TurnOrder::Place convPlace_;  // in its conversation's line (protocol 2)
  std::shared_ptr<ConversationTable> table_;
};

}  // namespace mirn::cmd
