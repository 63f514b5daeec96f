#include "cmd/mirn-acp/bridge/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/acp/discover.hpp"
#include "common/base/text.hpp"
#include "common/base/timestamp.hpp"
#include "common/natsbus/subjects.hpp"

namespace mirn::cmd {

std::string ExpiredPromptText(std::chrono::system_clock::time_point sent, std::chrono::milliseconds max_age) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch());
  base::Timestamp at;
  at.unix_seconds = since.count() / 1'000'000'000;
  at.nanos = int32_t(since.count() % 1'000'000'000);
  return fmt::format(
      "prompt sent at {} expired before it could run: the bridge was offline for longer than max_prompt_age ({} s)",
      base::FormatRFC3339(at), max_age.count() / 1000);
}

std::optional<std::string> PromptTurnID(std::string_view data) {
  // Only the top level is kept: nothing nested is built, however deep.
  auto top_level = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    return depth <= 1 || event == nlohmann::json::parse_event_t::key;
  };
  nlohmann::json doc = nlohmann::json::parse(data, top_level, false);
  if (!doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  auto turn = doc.find("turn_id");
  if (type == doc.end() || !type->is_string() || *type != acp::TypePrompt) return std::nullopt;
  if (turn == doc.end() || !turn->is_string() || turn->get_ref<const std::string&>().empty()) return std::nullopt;
  return turn->get<std::string>();
}

bridge::bridge(std::shared_ptr<mirnSession> mirn_session, std::shared_ptr<const config::Config> config, Timing timing)
    : mirn_(std::move(mirn_session)),
      cfg_(std::move(config)),
      timing_(timing),
      out_(std::make_shared<Outbound>(mirn_->bus, mirn_->tokens)),
      pool_(std::make_unique<base::WorkerPool>("turn", size_t(cfg_->MaxTurns), kMaxWaitingTurns)) {}

bridge::~bridge() {
  CutTurns();
  (void)JoinTurns(base::Clock::now());
}

agent::Config bridge::agentConfig() const {
  agent::Config c;
  c.Command = cfg_->Agent.Command;
  c.Args = cfg_->Agent.Args;
  c.Env = cfg_->Agent.Env;
  c.DefaultCwd = cfg_->DefaultCwd;
  c.AuthMethod = cfg_->Agent.AuthMethod;
  c.Handshake = timing_.handshake;
  c.WriteStall = timing_.writeStall;
  c.SessionSetup = timing_.sessionSetup.count() > 0 ? timing_.sessionSetup : cfg_->SessionSetup;
  c.CancelGrace = timing_.cancelGrace.count() > 0 ? timing_.cancelGrace : cfg_->CancelGrace;
  return c;
}

void bridge::setConn(std::shared_ptr<agent::Conn> c) {
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = std::move(c);
}

std::shared_ptr<agent::Conn> bridge::currentConn() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

std::shared_ptr<Turn> bridge::findTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(turn_id);
  return it == turns_.end() ? nullptr : it->second;
}

void bridge::handle(const natsbus::Message& msg) {
  auto parsed = natsbus::ParseACPSubject(msg.Subject, "input");
  if (!parsed.ok) {
    logging::L().Warn("malformed input subject; dropping", {logging::Str("subject", msg.Subject)});
    return;
  }
  acp::Envelope env;
  if (auto st = acp::FromJSON(msg.Data, env); !st) {
    // A prompt whose turn id can still be read gets a result: its turn ends.
    if (auto turn_id = PromptTurnID(msg.Data)) {
      logging::Logger log = logging::L()
                                .With("conversation_id", parsed.ConversationID)
                                .With("turn_id", *turn_id)
                                .With("type", std::string(acp::TypePrompt));
      Route route{parsed.ConversationID, "",
                  natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, parsed.ConversationID), *turn_id};
      return refuse(std::move(route), log, "malformed prompt envelope; refusing the turn",
                    CutErrorText(st.error().message()), msg.Subject);
    }
    logging::L().Warn("unmarshal envelope failed; dropping",
                      {logging::Str("subject", msg.Subject), logging::Err(st.error())});
    return;
  }
  logging::Logger log =
      logging::L().With("conversation_id", parsed.ConversationID).With("turn_id", env.TurnID).With("type", env.Type);

  if (env.Type == acp::TypeCancel) {
    cancel(msg.Subject, parsed.ConversationID, log, env);
  } else if (env.Type == acp::TypePrompt) {
    prompt(msg.Subject, parsed.ConversationID, log, env);
  } else if (env.Type == acp::TypePermissionResponse) {
    answerPermission(msg.Subject, parsed.ConversationID, log, env);
  } else if (IsControlType(env.Type)) {
    control(msg.Subject, parsed.ConversationID, log, env);
  } else {
    log.Warn("unknown control message type; dropping", {logging::Str("subject", msg.Subject)});
  }
}

void bridge::useDurable(std::shared_ptr<natsbus::DurablePublisher> durable, std::shared_ptr<TurnJournal> journal) {
  journal_ = journal;
  durable_ = durable;
  out_->UseDurable(std::move(durable), std::move(journal));
}

void bridge::closeDurable(base::Clock::time_point deadline) {
  if (!durable_) return;
  if (!durable_->Close(deadline)) {
    logging::L().Warn("durable envelopes not acknowledged at exit",
                      {logging::Int("messages", int64_t(durable_->Unacknowledged()))});
  }
}

void bridge::endInterruptedTurns(const base::Context& ctx) {
  if (!journal_) return;
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& id : journal_->RecentlyEnded()) taken_[id] = now;
  for (const JournalTurn& t : journal_->Unfinished()) {
    taken_[t.turnID] = now;
    if (ctx.Done()) continue;  // a stop: the next start answers the rest
    Route route{t.convID, t.activityChannelID, natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, t.convID),
                t.turnID};
    logging::Logger log = logging::L().With("conversation_id", t.convID).With("turn_id", t.turnID);
    log.Warn("turn interrupted by a stop of the bridge; publishing an error result");
    if (auto st = out_->PublishFailure(route, std::string(kInterruptedTurn)); !st) {
      log.Error("publish failure result failed", {logging::Err(st.error())});
    }
  }
}

bool bridge::handleDurable(const natsbus::Message& msg, const natsbus::Delivery& delivery) {
  auto ack = [&](const logging::Logger& log) {
    if (auto st = delivery.Ack(); !st) log.Warn("acknowledge input message failed", {logging::Err(st.error())});
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!accepting_) return false;  // left on the stream for the next start
  }
  auto parsed = natsbus::ParseACPSubject(msg.Subject, "input");
  acp::Envelope env;
  if (!parsed.ok || !acp::FromJSON(msg.Data, env) || env.Type != acp::TypePrompt || env.TurnID.empty()) {
    // Not a prompt that can run (or not a prompt at all): handled as on the
    // core bus. A cancel or a permission answer is applied at most once too.
    handle(msg);
    ack(logging::L());
    return true;
  }
  logging::Logger log =
      logging::L().With("conversation_id", parsed.ConversationID).With("turn_id", env.TurnID).With("type", env.Type);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPrune_ > cfg_->MaxPromptAge) {
    // Older entries are no longer needed: their prompts would have expired.
    std::erase_if(taken_, [&](const auto& e) { return now - e.second > 2 * cfg_->MaxPromptAge; });
    lastPrune_ = now;
  }
  if (taken_.contains(env.TurnID)) {
    // The server delivered it again (it lost the acknowledgement in a crash,
    // say): the turn ran or was answered already.
    log.Warn("prompt of a turn already taken; dropping", {logging::Str("subject", msg.Subject)});
    ack(log);
    return true;
  }
  const auto age = std::chrono::system_clock::now() - delivery.StoredAt;
  if (age > cfg_->MaxPromptAge) {
    Route route{parsed.ConversationID, env.ActivityChannelID,
                natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, parsed.ConversationID), env.TurnID};
    refuse(std::move(route), log, "prompt older than max_prompt_age; refusing the turn",
           ExpiredPromptText(delivery.StoredAt, cfg_->MaxPromptAge), msg.Subject);
    ack(log);
    return true;
  }
  // Recorded before it is acknowledged: a stop after the ack leaves the turn
  // in the journal, and the next start answers it.
  if (auto st = journal_->Begin({env.TurnID, parsed.ConversationID, env.ActivityChannelID, delivery.StoredAt}); !st) {
    log.Error("turn journal write failed; the prompt stays on the stream", {logging::Err(st.error())});
    return false;
  }
  taken_[env.TurnID] = now;
  if (auto st = delivery.Ack(); !st) {
    // Not taken: it comes again, and the journal must not answer it meanwhile.
    log.Warn("acknowledge prompt failed; it will be delivered again", {logging::Err(st.error())});
    if (auto end = journal_->Abandon(env.TurnID); !end)
      log.Error("turn journal write failed", {logging::Err(end.error())});
    taken_.erase(env.TurnID);
    return false;
  }
  handle(msg);
  return true;
}

void bridge::prompt(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                    const acp::Envelope& env) {
  const std::string& turn_id = env.TurnID;
  if (turn_id.empty()) {
    log.Warn("prompt has no turn id; dropping", {logging::Str("subject", subject)});
    return;
  }
  Route route{conv_id, env.ActivityChannelID, natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, conv_id), turn_id};
  auto payload = acp::DecodePayload<acp::PromptPayload>(env);
  if (!payload) {
    return refuse(std::move(route), log, "malformed prompt payload; refusing the turn", payload.error().message(),
                  subject);
  }
  if (payload->Question.empty()) {
    return refuse(std::move(route), log, "prompt has no question; refusing the turn", "prompt has no question",
                  subject);
  }
  if (!payload->Cwd.empty() && payload->Cwd.front() != '/') {
    return refuse(std::move(route), log, "prompt working directory is not absolute; refusing the turn",
                  "working directory " + base::Quote(payload->Cwd) + " is not absolute", subject);
  }

  if (payload->Protocol >= acp::kProtocolExtended) convs_->MarkExtended(conv_id);
  const bool extended = convs_->Extended(conv_id);
  const std::string session_id = payload->ACPSessionID;
  auto turn = std::make_shared<Turn>(route, log, out_, std::move(*payload), order_, order_.Join(session_id));
  turn->UseConversation(extended, extended ? convOrder_.Join(conv_id) : TurnOrder::Place(), convs_);
  std::shared_ptr<Turn> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!accepting_) return;
    auto [it, inserted] = turns_.try_emplace(turn_id, turn);
    if (!inserted) running = it->second;
  }
  if (running) {
    if (running->route().convID == conv_id) {
      // The same prompt again (a platform's retry): the running turn answers it.
      log.Warn("prompt for a turn that is already running; dropping", {logging::Str("subject", subject)});
      return;
    }
    return refuse(std::move(route), log, "turn id already running; refusing the turn",
                  "turn " + turn_id + " is already running", subject);
  }
  if (!pool_->Submit([self = shared_from_this(), turn] { self->runTurn(turn); })) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      turns_.erase(turn_id);
      turns_changed_.notify_all();
    }
    refuse(std::move(route), log, "too many turns waiting; refusing the turn", "too many turns waiting", subject);
  }
}

void bridge::runTurn(const std::shared_ptr<Turn>& turn) {
  turn->WaitItsTurn();
  turn->Run(currentConn());
  // However the turn ended, it is forgotten last.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(turn->route().turnID);
  if (it != turns_.end() && it->second == turn) turns_.erase(it);
  turns_changed_.notify_all();
}

void bridge::refuse(Route route, const logging::Logger& log, std::string_view message, const std::string& why,
                    const std::string& subject) {
  log.Warn(message, {logging::Str("subject", subject), logging::Str("error", why)});
  // Publishing may wait for a token refresh: not on the delivery thread.
  auto job = [out = out_, route = std::move(route), log, why] {
    if (auto st = out->PublishFailure(route, why); !st) {
      log.Error("publish failure result failed", {logging::Err(st.error())});
    }
  };
  if (!pool_->Submit(job))
    log.Error("publish failure result failed", {logging::Str("error", "too many turns waiting")});
}

void bridge::cancel(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                    const acp::Envelope& env) {
  auto turn = findTurn(env.TurnID);
  if (!turn) {
    log.Warn("cancel for no running turn; dropping", {logging::Str("subject", subject)});
    return;
  }
  if (turn->route().convID != conv_id) {
    log.Warn("cancel for a turn of another conversation; dropping", {logging::Str("subject", subject)});
    return;
  }
  turn->Cancel();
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
  auto turn = findTurn(env.TurnID);
  if (turn && turn->route().convID != conv_id) {
    log.Warn("permission response for a turn of another conversation; dropping", {permission, from});
    return;
  }
  agent::PermissionAnswer outcome = turn ? turn->Answer(*answer) : agent::PermissionAnswer::Unknown;
  if (outcome == agent::PermissionAnswer::Unknown) {
    log.Warn("no request waiting on this permission", {permission, from});
  } else if (outcome == agent::PermissionAnswer::NotOffered) {
    log.Warn("permission option was not offered; answered as cancelled",
             {permission, logging::Str("option_id", answer->OptionID), from});
  }
}

void bridge::control(const std::string& subject, const std::string& conv_id, const logging::Logger& log,
                     const acp::Envelope& env) {
  // Sending a control message says the client speaks protocol 2.
  convs_->MarkExtended(conv_id);
  Route route{conv_id, env.ActivityChannelID, natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, conv_id),
              env.TurnID};
  // Each call to the agent has the bound of a session's set-up.
  auto c = std::make_shared<Control>(std::move(route), log, out_, convs_, env, convOrder_.Join(conv_id),
                                     agentConfig().SessionSetup);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!accepting_) return;
    controls_.insert(c);
  }
  auto job = [self = shared_from_this(), c] {
    c->Run(self->currentConn());
    std::lock_guard<std::mutex> lock(self->mu_);
    self->controls_.erase(c);
    self->turns_changed_.notify_all();
  };
  if (!pool_->Submit(job)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      controls_.erase(c);
      turns_changed_.notify_all();
    }
    log.Warn("too many turns waiting; dropping the control message", {logging::Str("subject", subject)});
  }
}

void bridge::OutsideTurn(const std::string& session_id, const acp::UpdatePayload& update) {
  auto conv = convs_->OwnerOrStash(session_id, update);
  if (!conv) return;
  Route route{*conv, "", natsbus::ResultSubject(mirn_->userID, cfg_->BridgeID, *conv), ""};
  if (auto st = out_->Streamed(route, acp::TypeUpdate, update, true); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

std::string bridge::discoverAnswer(acp::BridgeInfo info, std::string_view request_body) const {
  if (acp::ReadDiscoverRequest(request_body).Protocol < acp::kProtocolExtended) return acp::ToJSON(info);
  acp::ExtendedBridgeInfo extended{.Bridge = std::move(info)};
  std::shared_ptr<agent::Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
  }
  if (conn) {
    extended.Agent = conn->Facts().Info;
    extended.Prompt = conn->Facts().Prompt;
    extended.Session = conn->Facts().Session;
  }
  return acp::ToJSON(extended);
}

void bridge::StopInput() {
  std::lock_guard<std::mutex> lock(mu_);
  accepting_ = false;
}

void bridge::CancelTurns() {
  std::vector<std::shared_ptr<Turn>> turns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, turn] : turns_) turns.push_back(turn);
  }
  for (auto& turn : turns) turn->Cancel();
  cancelControls();
}

bool bridge::WaitTurns(base::Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return turns_changed_.wait_until(lock, deadline, [this] { return turns_.empty() && controls_.empty(); });
}

void bridge::CutTurns() {
  std::vector<std::shared_ptr<Turn>> turns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, turn] : turns_) turns.push_back(turn);
  }
  for (auto& turn : turns) {
    turn->Cancel();
    turn->Cut();
  }
  cancelControls();
}

void bridge::cancelControls() {
  std::vector<std::shared_ptr<Control>> controls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    controls.assign(controls_.begin(), controls_.end());
  }
  for (auto& c : controls) c->Cancel();
}

bool bridge::JoinTurns(base::Clock::time_point deadline) { return pool_->Stop(deadline); }

}  // namespace mirn::cmd
