#include "internal/agent/conn.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"

extern char** environ;

namespace mirn::agent {

using nlohmann::json;

namespace {

// The agent's environment as it will see it: ours, then the profile's entries.
std::vector<std::string> AgentEnv(const Config& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), cfg.Env.begin(), cfg.Env.end());
  return env;
}

std::string SessionParams(std::string_view session_id) {
  std::string out = R"({"sessionId":)";
  base::AppendJSONString(out, session_id);
  out += '}';
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, StreamObserver* observer) {
  base::IgnoreSIGPIPE();  // for programs that use the connection without our main
  auto proc = Process::Start(cfg.Command, cfg.Args, cfg.Env);
  if (!proc) return base::Fail(proc.error());

  std::shared_ptr<Conn> c(new Conn());
  c->cfg_ = cfg;
  c->cmd_ = std::move(*proc);
  c->cl_ = std::make_unique<client>(observer);
  Limits limits;
  limits.WriteStall = cfg.WriteStall;
  c->conn_ = std::make_unique<Connection>(c->cmd_->ReleaseStdin(), c->cmd_->ReleaseStdout(), c->cmd_->exit_fd(),
                                          c->cl_.get(), limits);
  c->conn_->Start();

  // The whole handshake has one bound: an agent that never answers is not
  // waited for.
  const base::Context hs = base::Context::WithTimeout(ctx, cfg.Handshake);
  auto bounded = [&](const base::Error& err) {
    if (!ctx.Done() && hs.Done()) {
      return base::Error::WithCause(
          "the agent did not complete the handshake within " + std::to_string(cfg.Handshake.count()) + " ms", err);
    }
    return err;
  };
  auto init = c->conn_->Call(
      hs, "initialize",
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false}})");
  if (!init) {
    c->shutdown();
    return base::Fail(base::Wrap(bounded(init.error()), "acp initialize"));
  }
  if (auto st = c->signIn(hs, *init); !st) {
    c->shutdown();
    return base::Fail(bounded(st.error()));
  }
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

// Signs in with the profile's auth method, or with the one the environment
// is ready for; does nothing when there is neither.
base::Status Conn::signIn(const base::Context& ctx, const nlohmann::json& init) {
  offered_ = ParseAuthMethods(init);
  auto method = ChooseAuthMethod(offered_, cfg_.AuthMethod, AgentEnv(cfg_));
  if (!method) return base::Fail(base::Wrap(method.error(), "acp authenticate"));
  if (method->empty()) return {};
  std::string params = R"({"methodId":)";
  base::AppendJSONString(params, *method);
  params += '}';
  if (auto r = conn_->Call(ctx, "authenticate", params); !r) {
    return base::Fail(base::Wrap(r.error(), "acp authenticate " + base::Quote(*method)));
  }
  logging::L().Info("acp: signed in", {logging::Str("auth_method", *method),
                                       logging::Str("chosen_by", cfg_.AuthMethod.empty() ? "environment" : "profile")});
  return {};
}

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
  if (cmd_) cmd_->Wait();
}

bool Conn::WaitDone(const base::Context& ctx) { return conn_->WaitDone(ctx); }

bool Conn::IsDone() const { return conn_->IsDone(); }

base::Error Conn::EndReason() const { return conn_->EndReason(); }

int Conn::Pid() const { return cmd_ ? int(cmd_->pid()) : -1; }

void Conn::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, _] : loaded_) ids.push_back(id);
  }
  const base::Context limit = base::Context::WithTimeout(base::Context::Background(), kCloseSessionsLimit);
  for (const auto& id : ids) {
    if (conn_->IsDone() || limit.Done()) break;
    if (auto r = conn_->Call(limit, "session/close", SessionParams(id)); !r) {
      logging::L().Debug("acp: close session failed", {logging::Err(r.error()), logging::Str("acp_session", id)});
    }
  }
  shutdown();
}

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
  if (id.empty()) return base::Fail("acp session/new: the agent's answer has no sessionId");
  std::lock_guard<std::mutex> lock(mu_);
  loaded_[id] = true;
  cwds_[id] = cwd;
  return sessionChoice{id, true, cwd};
}

base::Result<Conn::sessionChoice> Conn::session(const base::Context& ctx, const acp::PromptPayload& p) {
  std::string cwd = !p.Cwd.empty() ? p.Cwd : cfg_.DefaultCwd;
  if (p.ACPSessionID.empty()) return newSession(ctx, cwd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (loaded_.count(p.ACPSessionID)) return sessionChoice{p.ACPSessionID, false, cwds_[p.ACPSessionID]};
  }
  std::string params = R"({"sessionId":)";
  base::AppendJSONString(params, p.ACPSessionID);
  params += R"(,"cwd":)";
  base::AppendJSONString(params, cwd);
  params += R"(,"mcpServers":[]})";
  if (auto r = conn_->Call(ctx, "session/load", params); !r) {
    logging::L().Warn("acp: session/load failed; starting a new session",
                      {logging::Err(r.error()), logging::Str("acp_session", p.ACPSessionID)});
    return newSession(ctx, cwd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  loaded_[p.ACPSessionID] = true;
  cwds_[p.ACPSessionID] = cwd;
  return sessionChoice{p.ACPSessionID, false, cwd};
}

base::Result<PromptResult> Conn::Prompt(const base::Context& ctx, const base::Context& cancel,
                                        const std::string& turn_id, acp::PromptPayload& p,
                                        std::shared_ptr<TurnSink> sink, PromptResult* chosen_session) {
  auto chosen = session(ctx, p);
  if (!chosen) return base::Fail(chosen.error());
  const std::string& sid = chosen->id;
  PromptResult out;
  out.SessionID = sid;
  out.Created = chosen->created;
  out.Cwd = chosen->cwd;
  if (chosen_session != nullptr) *chosen_session = out;
  const bool begun = cl_->beginTurn(sid, turn_id, std::move(sink), cancel);
  if (!begun || cancel.Done()) {
    if (begun) (void)cl_->endTurn(sid);  // nothing was sent, so no answer to keep
    if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().value_or(base::ErrCanceled), "acp prompt"));
    out.StopReason = "cancelled";  // cancelled before it reached the agent
    return out;
  }

  std::string params = R"({"sessionId":)";
  base::AppendJSONString(params, sid);
  params += R"(,"prompt":[{"type":"text","text":)";
  base::AppendJSONString(params, p.Question);
  params += "}]}";
  std::string().swap(p.Question);  // the request holds it now
  auto answer = conn_->Call(ctx, "session/prompt", params, cancel, [&] { cancelRunning(sid, turn_id); });
  if (!answer && ctx.Done()) {
    // The request was withdrawn: ask the agent to stop the turn as well.
    (void)conn_->Notify("session/cancel", SessionParams(sid));  // best effort: the turn already failed
  }

  out.Answer = cl_->endTurn(sid);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "acp prompt"));
  if (answer->is_object()) {
    if (auto s = answer->find("stopReason"); s != answer->end() && s->is_string())
      out.StopReason = s->get<std::string>();
  }
  return out;
}

void Conn::cancelRunning(const std::string& session_id, const std::string& turn_id) {
  if (!cl_->cancelTurn(session_id, turn_id)) return;
  if (auto st = conn_->Notify("session/cancel", SessionParams(session_id)); !st) {
    logging::L().Warn("acp: cancel failed", {logging::Err(st.error()), logging::Str("turn_id", turn_id)});
  }
}

PermissionAnswer Conn::ResolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  return cl_->resolvePermission(turn_id, answer);
}

}  // namespace mirn::agent
