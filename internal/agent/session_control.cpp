// Steering the agent's sessions for the bridge's control messages: mode,
// config options, the list of sessions, opening and closing one.
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "internal/agent/conn.hpp"

namespace mirn::agent {

using nlohmann::json;

namespace {

// `{"sessionId":"<id>"` without the closing brace.
std::string OpenParams(std::string_view session_id) {
  std::string out = R"({"sessionId":)";
  base::AppendJSONString(out, session_id);
  return out;
}

}  // namespace

// Only success or failure comes back: the agent's answer to a successful call is dropped, and an
// error is wrapped with the method's name.
base::Status Conn::SetMode(const base::Context& ctx, const std::string& session_id, const std::string& mode_id) {
  std::string params = OpenParams(session_id);
  params += R"(,"modeId":)";
  base::AppendJSONString(params, mode_id);
  params += '}';
  if (auto r = conn_->Call(ctx, "session/set_mode", params); !r) {
    return base::Fail(base::Wrap(r.error(), "acp session/set_mode"));
  }
  return {};
}

base::Result<std::string> Conn::SetConfigOption(const base::Context& ctx, const std::string& session_id,
                                                const std::string& config_id, const std::string& value) {
  std::string params = OpenParams(session_id);
  params += R"(,"configId":)";
  base::AppendJSONString(params, config_id);
  // A boolean option says so; a select's value id goes as it is.
  if (value == "true" || value == "false") params += R"(,"type":"boolean")";
  params += R"(,"value":)";
  // Goes in without quoting or escaping, so `value` must already be JSON text: true gives
  // "type":"boolean","value":true, while a select's id has to arrive with its quotes around it.
  params += value;
  params += '}';
  auto r = conn_->Call(ctx, "session/set_config_option", params);
  if (!r) return base::Fail(base::Wrap(r.error(), "acp session/set_config_option"));
  if (r->is_object()) {
    // An answer that holds no configOptions array is still a success and gives the empty string
    // below, so callers must accept "" as well as a JSON list.
    if (auto o = r->find("configOptions"); o != r->end() && o->is_array()) return CompactJSON(*o);
  }
  return std::string();
}

base::Result<acp::ControlResultPayload> Conn::ListSessions(const base::Context& ctx, const std::string& cwd,
                                                           const std::string& cursor) {
  if (!facts_.Session.List) return base::Fail("the agent does not offer session/list");
  std::string params = "{";
  if (!cwd.empty()) {
    params += R"("cwd":)";
    base::AppendJSONString(params, cwd);
  }
  if (!cursor.empty()) {
    // A lone brace has size 1, so the comma goes in only after a cwd: a cursor by itself gives
    // {"cursor":"x"}, and neither of them gives {}.
    if (params.size() > 1) params += ',';
    params += R"("cursor":)";
    base::AppendJSONString(params, cursor);
  }
  params += '}';
  auto r = conn_->Call(ctx, "session/list", params);
  if (!r) return base::Fail(base::Wrap(r.error(), "acp session/list"));
  return ListSessionsResult(*r);
}

base::Result<OpenedSession> Conn::OpenSession(const base::Context& ctx, const std::string& turn_id,
                                              const std::string& session_id, const std::string& cwd_asked,
                                              std::shared_ptr<TurnSink> sink) {
  std::string cwd = cwd_asked.empty() ? cfg_.DefaultCwd : cwd_asked;
  if (!facts_.Session.Load && !facts_.Session.Resume) {
    return base::Fail("the agent offers neither session/load nor session/resume");
  }
  {
    // Loaded again, a session replays its history; resumed again, it would
    // say nothing new.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = loaded_.find(session_id);
    // With resume only, a session already open is answered from loaded_ with no call: the
    // directory is the recorded one, even if the caller asked for another, and the state list is
    // empty.
    if (it != loaded_.end() && !facts_.Session.Load) return OpenedSession{it->second, {}};
    // A reload without a directory of its own keeps the one the session was opened in, which takes
    // precedence over DefaultCwd.
    if (it != loaded_.end() && cwd_asked.empty()) cwd = it->second;
  }
  if (cwd.empty()) return base::Fail("no working directory: set default_cwd or send cwd");
  const char* method = facts_.Session.Load ? "session/load" : "session/resume";
  std::string params = OpenParams(session_id);
  params += R"(,"cwd":)";
  base::AppendJSONString(params, cwd);
  params += R"(,"mcpServers":[]})";
  // The history the agent replays while it loads belongs to the control
  // message, as a turn's updates belong to the turn.
  switch (cl_->beginTurn(session_id, turn_id, sink)) {
    // Only this outcome goes on to the call and its endTurn; the other two return before either.
    case client::Begin::kBegun: break;
    case client::Begin::kBusy: return base::Fail("agent session " + session_id + " runs a turn");
    case client::Begin::kStopped: return base::Fail(base::Wrap(conn_->EndReason(), method));
  }
  auto r = conn_->Call(ctx, method, params);
  // Comes before the result is looked at, so that a failed call also frees the session for its
  // next turn.
  cl_->endTurn(session_id);
  if (!r) return base::Fail(base::Wrap(r.error(), std::string("acp ") + method));
  OpenedSession out{cwd, sessionState(session_id, *r)};
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded only after the agent agreed, and under a lock taken anew, since mu_ is not held
  // during the call. A failed open therefore adds no entry.
  loaded_[session_id] = cwd;
  return out;
}

base::Status Conn::CloseSession(const base::Context& ctx, const std::string& session_id) {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The erased count tells whether the session was open here. The entry goes before the agent is
    // asked, so a second close finds nothing and returns success without a call, even when the
    // first one failed.
    open = loaded_.erase(session_id) > 0;
  }
  cl_->forgetSession(session_id);
  if (!open || !facts_.Session.Close) return {};
  std::string params = OpenParams(session_id) + "}";
  if (auto r = conn_->Call(ctx, "session/close", params); !r) {
    return base::Fail(base::Wrap(r.error(), "acp session/close"));
  }
  return {};
}

}  // namespace mirn::agent
