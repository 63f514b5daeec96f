// The serve-side object that couples the bus with the current agent
// connection. It takes every inbound message on the bus's delivery thread,
// in arrival order and without waiting: a prompt becomes a Turn (turn.hpp),
// registered at once and run on the bridge's turn pool; a cancel or a
// permission answer reaches its turn at once. It keeps a live agent
// connection in place (supervise.cpp) and ends its turns in stages at
// shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "cmd/mirn-acp/bridge/control.hpp"
#include "cmd/mirn-acp/bridge/conversation_table.hpp"
#include "cmd/mirn-acp/bridge/outbound.hpp"
#include "cmd/mirn-acp/bridge/turn.hpp"
#include "cmd/mirn-acp/bridge/turn_order.hpp"
#include "cmd/mirn-acp/durable/journal.hpp"
#include "cmd/mirn-acp/session.hpp"
#include "cmd/mirn-acp/timing.hpp"
#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/base/worker_pool.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/durable_input.hpp"
#include "common/natsbus/durable_publisher.hpp"
#include "common/natsbus/natsbus.hpp"
#include "internal/agent/conn.hpp"
#include "internal/config/config.hpp"

namespace mirn::cmd {

// The turn id of an envelope that did not decode, when it is a prompt whose
// "type" and "turn_id" are still texts at its top level.
std::optional<std::string> PromptTurnID(std::string_view data);

// The error result of a turn that a stop of the bridge interrupted.
inline constexpr std::string_view kInterruptedTurn = "the bridge stopped during this turn";

// The error result of a durable prompt that waited longer than max_age.
std::string ExpiredPromptText(std::chrono::system_clock::time_point sent, std::chrono::milliseconds max_age);

// Prompts that may wait for a free place among the running turns; more are
// answered with a failure result.
inline constexpr size_t kMaxWaitingTurns = 4096;

class bridge : public std::enable_shared_from_this<bridge>, public agent::SessionObserver {
 public:
  bridge(std::shared_ptr<mirnSession> mirn, std::shared_ptr<const config::Config> cfg, Timing timing = {});
  ~bridge();

  // Routes one message of the input subscription. On the bus's delivery
  // thread; never waits for the agent, the bus or the identity provider.
  void handle(const natsbus::Message& msg);

  // Durable delivery: envelopes go through `durable`, turns are recorded in
  // `journal`. Set before serving.
  void useDurable(std::shared_ptr<natsbus::DurablePublisher> durable, std::shared_ptr<TurnJournal> journal);
  // Lets the durable publisher have its last envelopes acknowledged, until
  // `deadline`, and stops it. Does nothing with core delivery.
  void closeDurable(base::Clock::time_point deadline);
  // Gives every turn the journal found unfinished its error result; their
  // prompts, should they come again, are dropped. Before the input starts;
  // a stop (`ctx`) leaves the rest to the next start.
  void endInterruptedTurns(const base::Context& ctx);
  // Routes one message of the durable input (on its reader thread). A
  // prompt is acknowledged once its turn is recorded and before it runs,
  // so it runs at most once; one older than the profile's max_prompt_age
  // gets an error result instead. Returns false to leave the rest of the
  // batch to a later delivery (shutting down, or the ack failed).
  bool handleDurable(const natsbus::Message& msg, const natsbus::Delivery& delivery);

  void setConn(std::shared_ptr<agent::Conn> conn);
  std::shared_ptr<agent::Conn> currentConn();

  // Watches the current connection and redials the agent when it ends,
  // until `ctx` ends (supervise.cpp).
  void supervise(const base::Context& ctx);

  // The dial settings of this bridge's agent.
  agent::Config agentConfig() const;
  // Where the agent's stream goes.
  agent::StreamObserver* observer() { return out_.get(); }
  // Where the updates of sessions without a turn go (OutsideTurn).
  agent::SessionObserver* sessions() { return this; }

  // The discovery answer: today's `info`, or the extended one of protocol 2
  // when the request's body asks for it (with what the current agent said
  // of itself in its initialize answer).
  std::string discoverAnswer(acp::BridgeInfo info, std::string_view request_body) const;

  // agent::SessionObserver: an update of a session that runs no turn goes
  // to the protocol-2 conversation whose session it is, with no turn id.
  void OutsideTurn(const std::string& session_id, const acp::UpdatePayload& update) override;

  // The running or waiting turn of this id, or null.
  std::shared_ptr<Turn> findTurn(const std::string& turn_id);

  // Shutdown, in this order. Later inbound messages are dropped.
  void StopInput();
  // Asks every turn to stop (as a cancel does).
  void CancelTurns();
  // Waits until no turn runs or `deadline`; whether none runs.
  bool WaitTurns(base::Clock::time_point deadline);
  // Stops waiting for the agent in every turn still running.
  void CutTurns();
  // Takes no more turns and joins the turn threads; false when some still
  // ran at `deadline` (a later call, or the destructor, joins them).
  bool JoinTurns(base::Clock::time_point deadline);

 private:
  void prompt(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
              const acp::Envelope& env);
  void cancel(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
              const acp::Envelope& env);
  void answerPermission(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                        const acp::Envelope& env);
  void control(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
               const acp::Envelope& env);
  // Publishes the failure result of a prompt that cannot run, from the pool.
  void refuse(Route route, const logging::Logger& log, std::string_view message, const std::string& why,
              const std::string& subject);
  void runTurn(const std::shared_ptr<Turn>& turn);
  void cancelControls();

  std::shared_ptr<mirnSession> mirn_;
  std::shared_ptr<const config::Config> cfg_;
  Timing timing_;
  std::shared_ptr<Outbound> out_;
  std::unique_ptr<base::WorkerPool> pool_;
  TurnOrder order_;      // joined on the delivery thread, in arrival order
  TurnOrder convOrder_;  // protocol 2: by conversation, likewise
  std::shared_ptr<ConversationTable> convs_ = std::make_shared<ConversationTable>();
  std::shared_ptr<TurnJournal> journal_;  // durable delivery only
  std::shared_ptr<natsbus::DurablePublisher> durable_;
  // Turn ids whose prompts were taken already (answered by
  // endInterruptedTurns, ended recently by an earlier run, or begun by this
  // one) with when they were taken; a prompt delivered again for one of
  // them is dropped. Used by the durable input's reader only.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> taken_;
  std::chrono::steady_clock::time_point lastPrune_{};

  mutable std::mutex mu_;  // guards conn_, turns_, controls_ and accepting_; never held while calling out
  std::shared_ptr<agent::Conn> conn_;
  std::unordered_map<std::string, std::shared_ptr<Turn>> turns_;
  std::set<std::shared_ptr<Control>> controls_;  // waiting or running
  std::condition_variable turns_changed_;
  bool accepting_ = true;
};

}  // namespace mirn::cmd
