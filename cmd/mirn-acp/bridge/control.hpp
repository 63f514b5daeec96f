// One control message of protocol 2 (set_mode, set_config_option,
// list_sessions, open_session, close_session), from its arrival to its
// control_result. Like a turn, the bridge creates it on the bus's delivery
// thread, where it takes its place in its conversation's line, and runs it
// on the turn pool once the conversation's earlier messages have ended.
// While open_session loads a session, it is the sink of the history the
// agent replays.
#pragma once

#include <chrono>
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

// Whether an inbound type is one of the control messages.
bool IsControlType(std::string_view type);

class Control : public agent::TurnSink, public std::enable_shared_from_this<Control> {
 public:
  // `env` is the control message; `limit` bounds each call to the agent.
  Control(Route route, logging::Logger log, std::shared_ptr<Outbound> out, std::shared_ptr<ConversationTable> table,
          acp::Envelope env, TurnOrder::Place place, std::chrono::milliseconds limit);

  const Route& route() const { return route_; }

  // Ends the wait for its place, or its call to the agent, with an error result.
  void Cancel();

  // Waits for its place, applies the message on `conn` and publishes its
  // control_result (a failure result when it could not be applied).
  void Run(const std::shared_ptr<agent::Conn>& conn);

  // agent::TurnSink: the history open_session replays.
  bool Extended() const override { return true; }
  void Chunk(std::string_view text) override;
  void Update(const acp::UpdatePayload& update) override;
  base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) override;

 private:
  // Applies the message; the control_result's payload, or why it failed.
  base::Result<acp::ControlResultPayload> apply(const base::Context& ctx, agent::Conn& conn);
  // The session a payload names, else the conversation's current one.
  base::Result<std::string> sessionFor(const std::string& named);
  void publishState(const std::vector<acp::UpdatePayload>& state);
  // Logs why the message could not be applied and answers with that.
  void publishFailure(const std::string& error);

  const Route route_;
  const logging::Logger log_;
  const std::shared_ptr<Outbound> out_;
  const std::shared_ptr<ConversationTable> table_;
  const acp::Envelope env_;
  TurnOrder::Place place_;
  const std::chrono::milliseconds limit_;
  const base::Context cancel_;
};

}  // namespace mirn::cmd
