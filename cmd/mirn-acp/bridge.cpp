#include "cmd/mirn-acp/bridge.hpp"

#include <chrono>

#include "common/ids/ids.hpp"
#include "common/natsbus/subjects.hpp"

namespace mirn::cmd {

namespace {

constexpr auto kRedialDelay = std::chrono::seconds(2);
constexpr std::string_view kAuthorization = "Authorization";

}  // namespace

bridge::bridge(std::shared_ptr<mirnSession> mirn_session, std::shared_ptr<const config::Config> config)
    : mirn(std::move(mirn_session)), cfg(std::move(config)) {}

agent::Config bridge::agentConfig() const {
  agent::Config c;
  c.Command = cfg->Agent.Command;
  c.Args = cfg->Agent.Args;
  c.Env = cfg->Agent.Env;
  c.DefaultCwd = cfg->DefaultCwd;
  c.AuthMethod = cfg->Agent.AuthMethod;
  return c;
}

base::Status bridge::Emit(const base::Context& ctx, const std::string& turn_id, acp::MessageType type,
                          const acp::AnyPayload& payload) {
  std::shared_ptr<const turnContext> tc;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = turns.find(turn_id);
    if (it == turns.end()) return base::Fail("no conversation for turn " + turn_id);
    tc = it->second;
  }
  // Updates stream in bursts from the agent's reader, which calls Idle when
  // a burst ends; anything else is sent at once.
  if (type == acp::TypeUpdate) return publishUpdate(ctx, *tc, turn_id, payload);
  auto st = publish(ctx, *tc, turn_id, type, payload, "");
  mirn->bus->FlushSoon();
  return st;
}

void bridge::BlockRead() {
  std::lock_guard<std::mutex> lock(stream.mu);
  stream.authorizationCurrent = false;
}

void bridge::Idle() { mirn->bus->FlushSoon(); }

base::Status bridge::bearerValue(usersession::FileTokenSource& tokens, std::string& out) {
  auto token = tokens.GetToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "acquire bearer"));
  out.assign("Bearer ");
  out.append(token->AccessToken);
  return {};
}

base::Status bridge::publishUpdate(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                                   const acp::AnyPayload& payload) {
  std::lock_guard<std::mutex> lock(stream.mu);
  if (!stream.authorizationCurrent) {
    if (auto st = bearerValue(*mirn->tokens, stream.authorization); !st) return st;
    stream.authorizationCurrent = true;
  }
  std::string& data = stream.data;
  data.clear();
  stream.id.clear();
  ids::AppendNew(stream.id);
  if (auto st = acp::AppendEnvelope(data, stream.id, turn_id, tc.activityChannelID, acp::TypeUpdate, payload, ""); !st) {
    return st;
  }
  if (auto st = mirn->bus->PublishCore(ctx, tc.resultSubject, data, kAuthorization, stream.authorization); !st) {
    return base::Fail(base::Wrap(st.error(), "publish " + tc.resultSubject));
  }
  return {};
}

base::Status bridge::publish(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                             acp::MessageType type, acp::AnyPayload payload, const std::string& error_text) {
  std::string authorization;
  if (auto st = bearerValue(*mirn->tokens, authorization); !st) return st;
  std::string data;
  if (const auto* result = std::get_if<acp::ResultPayload>(&payload)) data.reserve(result->Answer.size() + 256);
  if (auto st = acp::AppendEnvelope(data, ids::New(), turn_id, tc.activityChannelID, type, payload, error_text); !st) {
    return st;
  }
  // A result carries the whole answer: let it go before the client copies the message.
  payload = std::monostate{};
  if (auto st = mirn->bus->PublishCore(ctx, tc.resultSubject, data, kAuthorization, authorization); !st) {
    return base::Fail(base::Wrap(st.error(), "publish " + tc.resultSubject));
  }
  return {};
}

void bridge::setConn(std::shared_ptr<agent::Conn> c) {
  std::lock_guard<std::mutex> lock(mu);
  conn = std::move(c);
}

std::shared_ptr<agent::Conn> bridge::currentConn() {
  std::lock_guard<std::mutex> lock(mu);
  return conn;
}

bool bridge::hasTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu);
  return turns.count(turn_id) != 0;
}

void bridge::supervise(const base::Context& ctx) {
  const logging::Logger& log = logging::L();
  while (true) {
    std::shared_ptr<agent::Conn> watched = currentConn();
    if (!watched->WaitDone(ctx)) return;
    log.Warn("acp: agent connection closed; redialing");
    std::shared_ptr<agent::Conn> next;
    while (!next) {
      if (!base::Sleep(ctx, kRedialDelay)) return;
      auto dialed = agent::Dial(ctx, agentConfig(), shared_from_this());
      if (!dialed) {
        log.Error("acp: redial failed; retrying", {logging::Err(dialed.error())});
        continue;
      }
      next = *dialed;
    }
    setConn(next);
    log.Info("acp: agent reconnected");
  }
}

void bridge::runTurn(const base::Context& ctx, const std::string& conv_id, const logging::Logger& log,
                     const acp::Envelope& env) {
  auto prompt = acp::DecodePayload<acp::PromptPayload>(env);
  if (!prompt) {
    log.Warn("malformed prompt payload; dropping", {logging::Err(prompt.error())});
    return;
  }
  if (prompt->Question.empty()) {
    log.Warn("prompt has no question; dropping");
    return;
  }

  const std::string& turn_id = env.TurnID;
  auto shared_tc = std::make_shared<const turnContext>(
      turnContext{conv_id, env.ActivityChannelID, natsbus::ResultSubject(mirn->userID, cfg->BridgeID, conv_id)});
  const turnContext& tc = *shared_tc;
  {
    std::lock_guard<std::mutex> lock(mu);
    turns[turn_id] = shared_tc;
  }
  // However the turn ends, it is forgotten last.
  struct Forget {
    bridge* b;
    const std::string& id;
    ~Forget() {
      std::lock_guard<std::mutex> lock(b->mu);
      b->turns.erase(id);
    }
  } forget{this, turn_id};

  log.Info("turn started", {logging::Str("acp_session", prompt->ACPSessionID)});

  auto result = currentConn()->Prompt(ctx, turn_id, *prompt);
  if (!result) {
    log.Error("turn failed", {logging::Err(result.error())});
    if (auto st = publish(ctx, tc, turn_id, acp::TypeResult, std::monostate{}, result.error().message()); !st) {
      log.Error("publish failure result failed", {logging::Err(st.error())});
    }
    mirn->bus->FlushSoon();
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
  mirn->bus->FlushSoon();
  if (!sent) {
    log.Error("publish result failed", {logging::Err(sent.error())});
    return;
  }
  log.Info("turn complete", {logging::Str("stop_reason", result->StopReason)});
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
    currentConn()->Cancel(ctx, env.TurnID);
    log.Info("cancel dispatched");
  } else if (env.Type == acp::TypePrompt) {
    runTurn(ctx, parsed.ConversationID, log, env);
  } else if (env.Type == acp::TypePermissionResponse) {
    auto answer = acp::DecodePayload<acp::PermissionResponsePayload>(env);
    if (!answer) {
      log.Warn("malformed permission response; dropping", {logging::Err(answer.error())});
      return;
    }
    if (!currentConn()->ResolvePermission(*answer)) {
      log.Warn("no request waiting on this permission", {logging::Str("permission_id", answer->PermissionID)});
    }
  } else {
    log.Warn("unknown control message type; dropping");
  }
}

}  // namespace mirn::cmd
