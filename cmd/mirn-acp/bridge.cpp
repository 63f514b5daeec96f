#include "cmd/mirn-acp/bridge.hpp"

#include <chrono>

#include "common/ids/ids.hpp"
#include "common/natsbus/subjects.hpp"

namespace mirn::cmd {

namespace {

constexpr auto kRedialDelay = std::chrono::seconds(2);

}  // namespace

bridge::bridge(std::shared_ptr<mirnSession> mirn_session, std::shared_ptr<const config::Config> config)
    : mirn(std::move(mirn_session)), cfg(std::move(config)) {}

agent::Config bridge::agentConfig() const {
  agent::Config c;
  c.Command = cfg->Agent.Command;
  c.Args = cfg->Agent.Args;
  c.Env = cfg->Agent.Env;
  c.DefaultCwd = cfg->DefaultCwd;
  return c;
}

base::Status bridge::Emit(const base::Context& ctx, const std::string& turn_id, acp::MessageType type,
                          const acp::AnyPayload& payload) {
  turnContext tc;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = turns.find(turn_id);
    if (it == turns.end()) return base::Fail("no conversation for turn " + turn_id);
    tc = it->second;
  }
  return publish(ctx, tc, turn_id, type, payload, "");
}

base::Status bridge::publish(const base::Context& ctx, const turnContext& tc, const std::string& turn_id,
                             acp::MessageType type, const acp::AnyPayload& payload, const std::string& error_text) {
  auto env = acp::NewEnvelope(ids::New(), turn_id, type, payload);
  if (!env) return base::Fail(env.error());
  env->ActivityChannelID = tc.activityChannelID;
  env->Error = error_text;

  std::string data;
  data.reserve(env->Payload.size() + 160);
  acp::AppendJSON(data, *env);

  auto token = mirn->tokens->GetToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "acquire bearer"));

  natsbus::Headers headers;
  headers.emplace_back("Authorization", std::vector<std::string>{"Bearer " + token->AccessToken});

  std::string subject = natsbus::ResultSubject(mirn->userID, cfg->BridgeID, tc.convID);
  if (auto st = mirn->bus->PublishCore(ctx, subject, data, &headers); !st) {
    return base::Fail(base::Wrap(st.error(), "publish " + subject));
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
  turnContext tc{conv_id, env.ActivityChannelID};
  {
    std::lock_guard<std::mutex> lock(mu);
    turns[turn_id] = tc;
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
    return;
  }

  if (result->Created) {
    acp::SessionStartedPayload started{result->SessionID, result->Cwd};
    if (auto st = publish(ctx, tc, turn_id, acp::TypeSessionStarted, started, ""); !st) {
      log.Error("publish session_started failed", {logging::Err(st.error())});
    }
  }

  acp::ResultPayload done{std::move(result->Answer), result->StopReason};
  if (auto st = publish(ctx, tc, turn_id, acp::TypeResult, std::move(done), ""); !st) {
    log.Error("publish result failed", {logging::Err(st.error())});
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
