#include "cmd/mirn-acp/bridge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/base/defer.hpp"
#include "common/base/text.hpp"
#include "common/ids/ids.hpp"
#include "common/natsbus/subjects.hpp"

namespace mirn::cmd {

namespace {

constexpr std::string_view kAuthorization = "Authorization";

}  // namespace

bridge::bridge(std::shared_ptr<mirnSession> mirn_session, std::shared_ptr<const config::Config> config)
    : mirn_(std::move(mirn_session)), cfg_(std::move(config)) {}

agent::Config bridge::agentConfig() const {
  agent::Config c;
  c.Command = cfg_->Agent.Command;
  c.Args = cfg_->Agent.Args;
  c.Env = cfg_->Agent.Env;
  c.DefaultCwd = cfg_->DefaultCwd;
  c.AuthMethod = cfg_->Agent.AuthMethod;
  return c;
}

base::Status bridge::Emit(const base::Context& ctx, const std::string& turn_id, acp::MessageType type,
                          const acp::AnyPayload& payload) {
  std::shared_ptr<const turnContext> tc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = turns_.find(turn_id);
    if (it == turns_.end()) return base::Fail("no conversation for turn " + turn_id);
    tc = it->second;
  }
  // Updates stream in bursts from the agent's reader, which calls Idle when
  // a burst ends; anything else is sent at once.
  if (type == acp::TypeUpdate) return publishUpdate(ctx, *tc, turn_id, payload);
  auto st = publish(ctx, *tc, turn_id, type, payload, "");
  mirn_->bus->FlushSoon();
  return st;
}

void bridge::BlockRead() {
  std::lock_guard<std::mutex> lock(stream_.mu);
  stream_.authorizationCurrent = false;
}

void bridge::Idle() { mirn_->bus->FlushSoon(); }

base::Status bridge::bearerValue(usersession::FileTokenSource& tokens, std::string& out) {
  auto token = tokens.GetToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "acquire bearer"));
  out.assign("Bearer ");
  out.append(token->AccessToken);
  return {};
}

base::Status bridge::publishUpdate(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                                   const acp::AnyPayload& payload) {
  std::lock_guard<std::mutex> lock(stream_.mu);
  if (!stream_.authorizationCurrent) {
    // Updates come from the agent's reader: they never wait for the identity
    // provider, and go with the last token while a refresh runs elsewhere.
    auto token = mirn_->tokens->CurrentToken();
    if (!token) return base::Fail(base::Wrap(token.error(), "acquire bearer"));
    stream_.authorization.assign("Bearer ");
    stream_.authorization.append(token->AccessToken);
    // Asking the client takes its connection lock, which its flusher holds
    // while it writes; once per block is enough (it changes only when a
    // reconnect lands on a server with another limit).
    stream_.maxPayload = mirn_->bus->MaxPayload();
    stream_.authorizationCurrent = true;
  }
  std::string& data = stream_.data;
  data.clear();
  stream_.id.clear();
  ids::AppendNew(stream_.id);
  if (auto st = acp::AppendEnvelope(data, stream_.id, turn_id, tc.activityChannelID, acp::TypeUpdate, payload, "");
      !st) {
    return st;
  }
  if (auto st = checkSize(data, stream_.authorization, stream_.maxPayload); !st) {
    const auto* big = base::As<payloadTooLarge>(st.error());
    logging::L().Warn("update larger than the bus's maximum payload; not published",
                      {logging::Str("conversation_id", tc.convID), logging::Str("turn_id", turn_id),
                       logging::Int("size", big->size), logging::Int("max_payload", big->max)});
    return st;
  }
  if (auto st = mirn_->bus->PublishCore(ctx, tc.resultSubject, data, kAuthorization, stream_.authorization); !st) {
    return base::Fail(base::Wrap(st.error(), "publish " + tc.resultSubject));
  }
  return {};
}

base::Status bridge::publish(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                             acp::MessageType type, acp::AnyPayload payload, const std::string& error_text) {
  std::string authorization;
  if (auto st = bearerValue(*mirn_->tokens, authorization); !st) return st;
  std::string data;
  if (const auto* result = std::get_if<acp::ResultPayload>(&payload)) data.reserve(result->Answer.size() + 256);
  if (auto st = acp::AppendEnvelope(data, ids::New(), turn_id, tc.activityChannelID, type, payload, error_text); !st) {
    return st;
  }
  // A result carries the whole answer: let it go before the client copies the message.
  payload = std::monostate{};
  if (auto st = checkSize(data, authorization); !st) return st;
  if (auto st = mirn_->bus->PublishCoreReleasing(ctx, tc.resultSubject, data, kAuthorization, authorization); !st) {
    return base::Fail(base::Wrap(st.error(), "publish " + tc.resultSubject));
  }
  return {};
}

base::Status bridge::checkSize(std::string_view data, std::string_view authorization) const {
  return checkSize(data, authorization, mirn_->bus->MaxPayload());
}

base::Status bridge::checkSize(std::string_view data, std::string_view authorization, int64_t max) {
  // The message as the server counts it: the payload and the header block
  // "NATS/1.0\r\n" "Authorization: <value>\r\n" "\r\n".
  int64_t size = int64_t(data.size() + 10 + kAuthorization.size() + 2 + authorization.size() + 4);
  if (size <= max) return {};
  return base::Fail(
      base::Error::Record(fmt::format("message of {} bytes exceeds the bus's maximum payload of {} bytes", size, max),
                          payloadTooLarge{size, max}));
}

void bridge::setConn(std::shared_ptr<agent::Conn> c) {
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = std::move(c);
}

// Returns a shared owner, so a turn that has started keeps its connection alive even when setConn
// replaces it meanwhile.
std::shared_ptr<agent::Conn> bridge::currentConn() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

std::shared_ptr<const turnContext> bridge::findTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(turn_id);
  return it == turns_.end() ? nullptr : it->second;
}

void bridge::publishFailure(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                            const logging::Logger& log, const std::string& error_text) {
  if (auto st = publish(ctx, tc, turn_id, acp::TypeResult, std::monostate{}, error_text); !st) {
    log.Error("publish failure result failed", {logging::Err(st.error())});
  }
  mirn_->bus->FlushSoon();
}

void bridge::runTurn(const base::Context& ctx, const std::string& subject, const std::string& conv_id,
                     const logging::Logger& log, const acp::Envelope& env) {
  const std::string& turn_id = env.TurnID;
  if (turn_id.empty()) {
    log.Warn("prompt has no turn id; dropping", {logging::Str("subject", subject)});
    return;
  }
  auto shared_tc = std::make_shared<turnContext>(turnContext{
      conv_id, env.ActivityChannelID, natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, conv_id), nullptr});
  const turnContext& tc = *shared_tc;
  // A prompt that cannot run still ends its turn, with a failure result.
  auto refuse = [&](std::string_view message, const std::string& why) {
    log.Warn(message, {logging::Str("subject", subject), logging::Str("error", why)});
    publishFailure(ctx, tc, turn_id, log, why);
  };

  auto prompt = acp::DecodePayload<acp::PromptPayload>(env);
  if (!prompt) return refuse("malformed prompt payload; refusing the turn", prompt.error().message());
  if (prompt->Question.empty()) return refuse("prompt has no question; refusing the turn", "prompt has no question");
  if (!prompt->Cwd.empty() && prompt->Cwd.front() != '/') {
    return refuse("prompt working directory is not absolute; refusing the turn",
                  "working directory " + base::Quote(prompt->Cwd) + " is not absolute");
  }

  shared_tc->conn = currentConn();
  bool inserted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inserted = turns_.try_emplace(turn_id, shared_tc).second;
  }
  if (!inserted) {
    return refuse("turn id already running; refusing the turn", "turn " + turn_id + " is already running");
  }
  // However the turn ends, it is forgotten last.
  base::Defer forget([&] {
    std::lock_guard<std::mutex> lock(mu_);
    turns_.erase(turn_id);
  });

  log.Info("turn started", {logging::Str("acp_session", prompt->ACPSessionID)});

  auto result = tc.conn->Prompt(ctx, turn_id, *prompt);
  if (!result) {
    log.Error("turn failed", {logging::Err(result.error())});
    publishFailure(ctx, tc, turn_id, log, result.error().message());
    return;
  }

  if (result->Created) {
    acp::SessionStartedPayload started{result->SessionID, result->Cwd};
    if (auto st = publish(ctx, tc, turn_id, acp::TypeSessionStarted, started, ""); !st) {
      log.Error("publish session_started failed", {logging::Err(st.error())});
    }
  }

  acp::ResultPayload done{std::move(result->Answer), result->StopReason};
  auto sent = publish(ctx, tc, turn_id, acp::TypeResult, acp::AnyPayload(std::move(done)), "");
  if (!sent) {
    if (const auto* big = base::As<payloadTooLarge>(sent.error())) {
      // The updates carried the text already; the turn must still end.
      log.Warn("result larger than the bus's maximum payload; publishing an error result",
               {logging::Int("size", big->size), logging::Int("max_payload", big->max)});
      publishFailure(ctx, tc, turn_id, log,
                     fmt::format("result of {} bytes exceeds the bus's maximum payload of {} bytes; "
                                 "the answer was streamed in the updates",
                                 big->size, big->max));
      return;
    }
    mirn_->bus->FlushSoon();
    log.Error("publish result failed", {logging::Err(sent.error())});
    return;
  }
  mirn_->bus->FlushSoon();
  log.Info("turn complete", {logging::Str("stop_reason", result->StopReason)});
}

void bridge::cancel(const base::Context& ctx, const std::string& subject, const std::string& conv_id,
                    const logging::Logger& log, const acp::Envelope& env) {
  auto tc = findTurn(env.TurnID);
  if (!tc) {
    log.Warn("cancel for no running turn; dropping", {logging::Str("subject", subject)});
    return;
  }
  if (tc->convID != conv_id) {
    log.Warn("cancel for a turn of another conversation; dropping", {logging::Str("subject", subject)});
    return;
  }
  tc->conn->Cancel(ctx, env.TurnID);
  log.Info("cancel dispatched");
}

void bridge::answerPermission(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                              const acp::Envelope& env) {
  auto answer = acp::DecodePayload<acp::PermissionResponsePayload>(env);
  if (!answer) {
    log.Warn("malformed permission response; dropping",
             {logging::Str("subject", subject), logging::Err(answer.error())});
    return;
  }
  const logging::Field permission = logging::Str("permission_id", answer->PermissionID);
  const logging::Field from = logging::Str("subject", subject);
  auto tc = findTurn(env.TurnID);
  if (tc && tc->convID != conv_id) {
    log.Warn("permission response for a turn of another conversation; dropping", {permission, from});
    return;
  }
  agent::PermissionAnswer outcome =
      tc ? tc->conn->ResolvePermission(env.TurnID, *answer) : agent::PermissionAnswer::Unknown;
  if (outcome == agent::PermissionAnswer::Unknown) {
    log.Warn("no request waiting on this permission", {permission, from});
  } else if (outcome == agent::PermissionAnswer::NotOffered) {
    log.Warn("permission option was not offered; answered as cancelled",
             {permission, logging::Str("option_id", answer->OptionID), from});
  }
}

void bridge::handle(const base::Context& ctx, const natsbus::Message& msg) {
  auto parsed = natsbus::ParseACPSubject(msg.Subject, "input");
  if (!parsed.ok) {
    logging::L().Warn("malformed input subject; dropping", {logging::Str("subject", msg.Subject)});
    return;
  }
  acp::Envelope env;
  if (auto st = acp::FromJSON(msg.Data, env); !st) {
    logging::L().Warn("unmarshal envelope failed; dropping",
                      {logging::Str("subject", msg.Subject), logging::Err(st.error())});
    return;
  }
  logging::Logger log =
      logging::L().With("conversation_id", parsed.ConversationID).With("turn_id", env.TurnID).With("type", env.Type);

  if (env.Type == acp::TypeCancel) {
    cancel(ctx, msg.Subject, parsed.ConversationID, log, env);
  } else if (env.Type == acp::TypePrompt) {
    runTurn(ctx, msg.Subject, parsed.ConversationID, log, env);
  } else if (env.Type == acp::TypePermissionResponse) {
    answerPermission(msg.Subject, parsed.ConversationID, log, env);
  } else {
    log.Warn("unknown control message type; dropping", {logging::Str("subject", msg.Subject)});
  }
}

}  // namespace mirn::cmd
