// The serve-side object that couples the bus with the current agent
// connection: it routes inbound messages, runs turns, publishes the agent's
// events, and keeps a live agent connection in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cmd/mirn-acp/session.hpp"
#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/usersession/tokensource.hpp"
#include "internal/agent/conn.hpp"
#include "internal/config/config.hpp"

namespace mirn::cmd {

// What the bridge remembers of a running turn: where its events go, and
// the agent connection it runs on (which knows its session and its waiting
// permission requests). Cancels and permission answers reach the turn only
// from its own conversation.
struct turnContext {
  std::string convID;
  std::string activityChannelID;
  std::string resultSubject;  // where its envelopes go
  std::shared_ptr<agent::Conn> conn;
};

// An envelope too large for one bus message.
struct payloadTooLarge {
  int64_t size = 0;  // of the message: envelope and headers
  int64_t max = 0;   // the bus's maximum payload
};

// The publish state of the agent's update stream, used by the connection's
// reader thread: reused buffers for the message id and the encoding, and
// the Authorization value and the bus's maximum payload, taken once per
// block of agent output.
struct streamState {
  std::mutex mu;
  std::string id;
  std::string data;
  std::string authorization;  // "Bearer <token>"
  int64_t maxPayload = 0;
  bool authorizationCurrent = false;
};

class bridge : public agent::Emitter, public std::enable_shared_from_this<bridge> {
 public:
  bridge(std::shared_ptr<mirnSession> mirn, std::shared_ptr<const config::Config> cfg);

  // The agent side's events of a running turn, published on its conversation.
  base::Status Emit(const base::Context& ctx, const std::string& turn_id, acp::MessageType type,
                    const acp::AnyPayload& payload) override;
  // The agent's reader took a new block of output: the stream's bearer token
  // is read again before its next update.
  void BlockRead() override;
  // The agent's stream paused: sends the updates published since the last pause.
  void Idle() override;

  // One envelope on the result subject of the turn's conversation, with the
  // user's bearer token. An envelope larger than the bus's maximum payload
  // is not sent: the error then carries payloadTooLarge.
  base::Status publish(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                       acp::MessageType type, acp::AnyPayload payload, const std::string& error_text);

  // Routes one message of the input subscription.
  void handle(const base::Context& ctx, const natsbus::Message& msg);

  // Runs one prompt, which came on `subject`, as a turn and publishes its
  // outcome. A prompt that cannot run is answered with a failure result.
  void runTurn(const base::Context& ctx, const std::string& subject, const std::string& conv_id,
               const logging::Logger& log, const acp::Envelope& env);

  void setConn(std::shared_ptr<agent::Conn> conn);
  std::shared_ptr<agent::Conn> currentConn();

  // Watches the current connection and redials the agent when it ends,
  // until `ctx` ends (supervise.cpp).
  void supervise(const base::Context& ctx);

  // The dial settings of this bridge's agent.
  agent::Config agentConfig() const;

  // The running turn of this id, or null.
  std::shared_ptr<const turnContext> findTurn(const std::string& turn_id);

 private:
  std::shared_ptr<mirnSession> mirn_;
  std::shared_ptr<const config::Config> cfg_;
  std::mutex mu_;  // guards conn_ and turns_
  std::shared_ptr<agent::Conn> conn_;
  std::unordered_map<std::string, std::shared_ptr<const turnContext>> turns_;
  streamState stream_;

  // publish for updates of the agent's stream, with the stream's state.
  base::Status publishUpdate(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                             const acp::AnyPayload& payload);
  // Sets `out` to "Bearer " and the user's current access token, waiting for
  // a refresh that is due.
  static base::Status bearerValue(usersession::FileTokenSource& tokens, std::string& out);
  // payloadTooLarge when `data` with an Authorization header of `authorization`
  // does not fit in one bus message.
  base::Status checkSize(std::string_view data, std::string_view authorization) const;
  static base::Status checkSize(std::string_view data, std::string_view authorization, int64_t max);
  // Publishes the failure result of a turn that cannot run or ended badly.
  void publishFailure(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                      const logging::Logger& log, const std::string& error_text);
  // The two control messages of a running turn.
  void cancel(const base::Context& ctx, const std::string& subject, const std::string& conv_id,
              const logging::Logger& log, const acp::Envelope& env);
  void answerPermission(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                        const acp::Envelope& env);
};

}  // namespace mirn::cmd
