/*
 * Runs one agent child process and the JSON-RPC connection over its standard streams. Dial builds
 * a Conn in a fixed order: process, client, connection, handshake. Each turn then passes through
 * Prompt, which chooses a session, begins the turn with the client, sends the request and ends the
 * turn again. The map loaded_, guarded by mu_, remembers the directory of each session opened
 * here, so a later turn needs no new load and Close knows what to close. The lock is not held
 * during calls to the agent.
 */
#include "internal/agent/conn.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "internal/agent/attachments.hpp"
#include "internal/agent/handshake.hpp"

namespace mirn::agent {

using nlohmann::json;

namespace {

std::string SessionParams(std::string_view session_id) {
  std::string out = R"({"sessionId":)";
  base::AppendJSONString(out, session_id);
  out += '}';
  return out;
}

// "60 s", "1.5 s", "0.25 s".
std::string Seconds(std::chrono::milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (int64_t ms = d.count() % 1000; ms != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms becomes "1050", then "050", and
    // without its trailing zero "05", so the result is "0.05 s". Since ms is not zero, a digit
    // other than '0' stops the loop.
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " s";
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, StreamObserver* observer,
                                         SessionObserver* sessions) {
  base::IgnoreSIGPIPE();  // for programs that use the connection without our main
  auto proc = Process::Start(cfg.Command, cfg.Args, cfg.Env);
  if (!proc) return base::Fail(proc.error());

  // The constructor is private, so std::make_shared cannot reach it. From here on the shared
  // pointer owns the half-built Conn, and its destructor runs shutdown on whatever has been set so
  // far.
  std::shared_ptr<Conn> c(new Conn());
  c->cfg_ = cfg;
  c->cmd_ = std::move(*proc);
  c->cl_ = std::make_unique<client>(observer, sessions);
  Limits limits;
  limits.WriteStall = cfg.WriteStall;
  // The connection takes the child's pipes out of the process object and keeps a raw pointer to
  // the client, so the client must exist before this line.
  c->conn_ = std::make_unique<Connection>(c->cmd_->ReleaseStdin(), c->cmd_->ReleaseStdout(), c->cmd_->exit_fd(),
                                          c->cl_.get(), limits);
  c->conn_->Start();

  auto hs = Greet(ctx, *c->conn_, cfg.AuthMethod, AgentEnv(cfg.Env), cfg.Handshake);
  if (!hs) {
    // The child is already running, so a failed handshake has to end it here; the destructor's
    // second shutdown then follows on the same objects.
    c->shutdown();
    return base::Fail(hs.error());
  }
  c->offered_ = std::move(hs->Offered);
  c->facts_ = ReadAgentFacts(hs->Init);
  if (!hs->SignedInWith.empty()) {
    // An empty SignedInWith means that no sign-in took place. With AuthMethod empty and a sign-in
    // through "key", the line reads auth_method "key", chosen_by "environment".
    logging::L().Info("acp: signed in",
                      {logging::Str("auth_method", hs->SignedInWith),
                       logging::Str("chosen_by", cfg.AuthMethod.empty() ? "environment" : "profile")});
  }
  const json* init = &hs->Init;
  // The version serves the log line alone; it stays 0 when the answer has no integer
  // protocolVersion, and that does not fail the dial.
  int64_t version = 0;
  if (init->is_object()) {
    if (auto v = init->find("protocolVersion"); v != init->end() && v->is_number_integer()) version = v->get<int64_t>();
  }
  logging::L().Info("acp: agent connected",
                    {logging::Str("command", cfg.Command), logging::Int("protocol_version", version),
                     logging::Int("auth_methods", int64_t(c->offered_.size())),
                     logging::Str("auth_method_ids", AuthMethodIDs(c->offered_))});
  return c;
}

// Runs after Close as well, so shutdown has to bear being called more than once.
Conn::~Conn() { shutdown(); }

// Ends the child's process group and the connection: SIGTERM, a grace
// period, SIGKILL; then the reader and writer are joined and the child reaped.
void Conn::shutdown() {
  if (cl_) cl_->Stop();
  if (cmd_) {
    cmd_->Terminate();
    if (!cmd_->WaitExit(kTerminateGrace)) cmd_->Kill();
    // The group goes too: what the agent started does not outlive it.
    cmd_->Kill();
  }
  if (conn_) conn_->Close();
  // Waiting comes last, after the signals have been sent and the connection closed; this is the
  // step that reaps the child.
  if (cmd_) cmd_->Wait();
}

bool Conn::WaitDone(const base::Context& ctx) { return conn_->WaitDone(ctx); }

bool Conn::IsDone() const { return conn_->IsDone(); }

base::Error Conn::EndReason() const { return conn_->EndReason(); }

int Conn::Pid() const { return cmd_ ? int(cmd_->pid()) : -1; }

void Conn::Close() {
  std::vector<std::string> ids;
  {
    // The ids are copied under the lock and the calls made without it, so a slow agent does not
    // block turns that need mu_. Setting closed_ in the same step makes a second Close return at
    // once.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, _] : loaded_) ids.push_back(id);
  }
  // One deadline covers all sessions together: with three open sessions the three calls share 1000
  // ms, they do not get 1000 ms each.
  const base::Context limit = base::Context::WithTimeout(base::Context::Background(), kCloseSessionsLimit);
  for (const auto& id : ids) {
    if (conn_->IsDone() || limit.Done()) break;
    // A refused close is logged and the loop goes on, because shutdown ends the process in any
    // case.
    if (auto r = conn_->Call(limit, "session/close", SessionParams(id)); !r) {
      logging::L().Debug("acp: close session failed", {logging::Err(r.error()), logging::Str("acp_session", id)});
    }
  }
  shutdown();
}

// Creates the directory, asks the agent for a session in it and records the pair in loaded_.
// Nothing is recorded on failure, so an error leaves the Conn as it was, though the directory may
// exist by then.
base::Result<Conn::sessionChoice> Conn::newSession(const base::Context& ctx, const std::string& cwd) {
  if (cwd.empty()) return base::Fail("no working directory: set default_cwd or bind one to the conversation");
  if (auto st = base::MkdirAll(cwd, 0755); !st) {
    const base::Error cause = st.error().cause().value_or(st.error());  // the errno, without "mkdir <dir>: "
    return base::Fail(base::Error::WithCause("working directory " + cwd + ": " + cause.message(), cause));
  }
  std::string params = R"({"cwd":)";
  base::AppendJSONString(params, cwd);
  params += R"(,"mcpServers":[]})";
  auto r = conn_->Call(ctx, "session/new", params);
  // An ended context is checked first, so that running out of time is reported as such. The
  // sign-in hint comes next, and other refusals are passed on with the method's name in front.
  if (!r && ctx.Done()) return base::Fail(setupError(ctx, "acp session/new", r.error()));
  if (!r && IsAuthRequired(r.error())) {
    return base::Fail(
        base::Error::WithCause("acp session/new: " + r.error().message() +
                                   "; the agent wants sign-in: set auth_method in the profile to one of " +
                                   AuthMethodIDs(offered_) + " (and the key that method reads in the profile's env)",
                               r.error()));
  }
  if (!r) return base::Fail(base::Wrap(r.error(), "acp session/new"));
  std::string id;
  if (r->is_object()) {
    if (auto s = r->find("sessionId"); s != r->end() && s->is_string()) id = s->get<std::string>();
  }
  // A missing sessionId and one that is not a string both leave id empty and end here; without an
  // id no later request could name the session.
  if (id.empty()) return base::Fail("acp session/new: the agent's answer has no sessionId");
  auto state = sessionState(id, *r);
  std::lock_guard<std::mutex> lock(mu_);
  loaded_[id] = cwd;
  return sessionChoice{id, true, cwd, std::move(state)};
}

// Takes one of three ways: no id creates a session, an id in loaded_ is reused without traffic,
// and another id is loaded from the agent. A refused load falls back to a new session, which the
// caller recognises by created being true and the id being different.
base::Result<Conn::sessionChoice> Conn::session(const base::Context& ctx, const acp::PromptPayload& p) {
  std::string cwd = !p.Cwd.empty() ? p.Cwd : cfg_.DefaultCwd;
  if (p.ACPSessionID.empty()) return newSession(ctx, cwd);
  {
    // The remembered directory wins over the one in the payload, since the session already runs
    // there. The state stays empty because no answer was received that could describe it.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = loaded_.find(p.ACPSessionID); it != loaded_.end())
      return sessionChoice{p.ACPSessionID, false, it->second, {}};
  }
  std::string params = R"({"sessionId":)";
  base::AppendJSONString(params, p.ACPSessionID);
  params += R"(,"cwd":)";
  base::AppendJSONString(params, cwd);
  params += R"(,"mcpServers":[]})";
  auto r = conn_->Call(ctx, "session/load", params);
  if (!r) {
    // When the context has ended, a new session could not be set up within it either, so the
    // fallback is for refusals with time left.
    if (ctx.Done()) return base::Fail(setupError(ctx, "acp session/load", r.error()));
    logging::L().Warn("acp: session/load failed; starting a new session",
                      {logging::Err(r.error()), logging::Str("acp_session", p.ACPSessionID)});
    return newSession(ctx, cwd);
  }
  auto state = sessionState(p.ACPSessionID, *r);
  std::lock_guard<std::mutex> lock(mu_);
  loaded_[p.ACPSessionID] = cwd;
  return sessionChoice{p.ACPSessionID, false, cwd, std::move(state)};
}

// Mode updates are also handed to the client, under the session's id, before the whole list goes
// back to the caller.
std::vector<acp::UpdatePayload> Conn::sessionState(const std::string& session_id, const json& answer) {
  std::vector<acp::UpdatePayload> state = SessionStateUpdates(answer);
  for (const acp::UpdatePayload& u : state) {
    if (u.Kind == acp::KindMode) cl_->rememberModes(session_id, u.Modes);
  }
  return state;
}

base::Error Conn::setupError(const base::Context& ctx, const char* what, const base::Error& err) const {
  const auto why = ctx.Err();
  // The deadline may show in the call's error or in the context's own reason, so both are tested.
  // With SessionSetup at 60000 ms the text ends in "within 60 s".
  if (base::Is(err, base::ErrDeadlineExceeded) || (why && base::Is(*why, base::ErrDeadlineExceeded))) {
    return base::Error::WithCause(std::string(what) + ": the agent did not answer within " + Seconds(cfg_.SessionSetup),
                                  err);
  }
  return base::Wrap(err, what);
}

// Two contexts steer the turn: the end of ctx gives an error, the end of cancel gives a result
// with stop reason "cancelled". Wherever both may have ended, ctx is tested first and wins.
base::Result<PromptResult> Conn::Prompt(const base::Context& ctx, const base::Context& cancel,
                                        const std::string& turn_id, acp::PromptPayload& p,
                                        std::shared_ptr<TurnSink> sink, PromptResult* chosen_session) {
  PromptResult out;
  // An attachment the agent cannot take fails the turn before any set-up.
  if (auto st = CheckAttachments(p.Attachments, facts_.Prompt); !st) {
    return base::Fail(base::Wrap(st.error(), "acp prompt"));
  }
  if (cancel.Done() && !ctx.Done()) {
    out.StopReason = "cancelled";  // cancelled before anything reached the agent
    return out;
  }
  // The session's set-up ends with the turn's cancel, its cut, or its bound.
  const base::Context setup = base::Context::WithTimeout(cancel, cfg_.SessionSetup);
  std::stop_callback cut_too(ctx.Token(), [setup] { setup.Cancel(); });
  auto chosen = session(setup, p);
  if (!chosen && ctx.Done()) return base::Fail(base::Wrap(ctx.Err().value_or(base::ErrCanceled), "acp prompt"));
  if (!chosen && cancel.Done()) {
    out.StopReason = "cancelled";  // cancelled while its session was set up
    return out;
  }
  if (!chosen) return base::Fail(chosen.error());
  const std::string& sid = chosen->id;
  out.SessionID = sid;
  out.Created = chosen->created;
  out.Cwd = chosen->cwd;
  // Written before the sink is told and before the turn begins, so the caller knows the session
  // even if a later step fails.
  if (chosen_session != nullptr) *chosen_session = out;
  sink->SessionChosen({sid, chosen->created, chosen->cwd, std::move(chosen->state)});
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().value_or(base::ErrCanceled), "acp prompt"));
  if (cancel.Done() || !sink->WaitForSession(sid, cancel)) {
    if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().value_or(base::ErrCanceled), "acp prompt"));
    out.StopReason = "cancelled";  // cancelled before it reached the agent
    return out;
  }
  // Once the turn has begun, no return stands between here and endTurn; adding one would leave the
  // session busy for the turns after it.
  switch (cl_->beginTurn(sid, turn_id, sink)) {
    case client::Begin::kBegun: break;
    case client::Begin::kBusy: return base::Fail("acp prompt: agent session " + sid + " runs another turn");
    case client::Begin::kStopped: return base::Fail(base::Wrap(conn_->EndReason(), "acp prompt"));
  }

  std::string params = R"({"sessionId":)";
  base::AppendJSONString(params, sid);
  params += R"(,"prompt":)";
  AppendPromptBlocks(params, p.Question, p.Attachments);
  params += '}';
  // Swapping with an empty string gives the memory back, which clear() need not do; a long
  // question would otherwise be held twice while the agent works.
  std::string().swap(p.Question);  // the request holds it now
  std::vector<acp::Attachment>().swap(p.Attachments);
  auto answer = conn_->Call(
      ctx, "session/prompt", params, cancel, [&] { cancelRunning(sid, turn_id); }, cfg_.CancelGrace);
  if (!answer && ctx.Done()) {
    // The request was withdrawn: ask the agent to stop the turn as well.
    (void)conn_->Notify("session/cancel", SessionParams(sid));  // best effort: the turn already failed
  }
  cl_->endTurn(sid);
  out.Answer = sink->TakeAnswer();
  // A grace period that ran out counts as a cancelled turn, not as a failure, and the text
  // collected so far is returned with it.
  if (!answer && base::Is(answer.error(), ErrCancelIgnored)) {
    logging::L().Warn("acp: the agent did not end the cancelled turn; cut",
                      {logging::Str("turn_id", turn_id), logging::Str("acp_session", sid),
                       logging::Int("grace_ms", cfg_.CancelGrace.count())});
    out.StopReason = "cancelled";
    return out;
  }
  if (!answer) return base::Fail(base::Wrap(answer.error(), "acp prompt"));
  if (answer->is_object()) {
    // The agent's own word is passed on, even after a cancel: a turn that finished regardless
    // reports "end_turn". Without a string here the reason stays empty.
    if (auto s = answer->find("stopReason"); s != answer->end() && s->is_string())
      out.StopReason = s->get<std::string>();
  }
  out.Usage = PromptAnswerUsage(*answer);
  return out;
}

void Conn::cancelRunning(const std::string& session_id, const std::string& turn_id) {
  // When the client reports no such turn to cancel, nothing is sent, so the agent is not asked to
  // stop a different turn on the same session.
  if (!cl_->cancelTurn(session_id, turn_id)) return;
  if (auto st = conn_->Notify("session/cancel", SessionParams(session_id)); !st) {
    logging::L().Warn("acp: cancel failed", {logging::Err(st.error()), logging::Str("turn_id", turn_id)});
  }
}

PermissionAnswer Conn::ResolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  return cl_->resolvePermission(turn_id, answer);
}

}  // namespace mirn::agent
