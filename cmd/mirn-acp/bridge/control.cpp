/*
 * Carries one control message from its wait in line to a published answer. Run waits for the
 * message's turn, has apply decode the payload, call the agent and update the conversation table,
 * then publishes either the filled-in payload or an error text. While a session is being opened,
 * the same object also receives streamed text and updates and sends them on along the same route.
 * Cancellation and the time limit share one chain of contexts, so either one ends an agent call.
 */
#include "cmd/mirn-acp/bridge/control.hpp"

#include "cmd/mirn-acp/bridge/turn.hpp"
#include "common/base/defer.hpp"
#include "common/base/text.hpp"

namespace mirn::cmd {

namespace {

// Reads a control payload; none reads as an empty one.
template <typename T>
base::Status Decode(const acp::Envelope& env, T& out) {
  // A message without a payload thus decodes like one with no fields set; where fields are
  // mandatory, the CheckRequired call that follows decides.
  const std::string_view text = env.Payload.empty() ? std::string_view("{}") : std::string_view(env.Payload);
  if (auto st = acp::FromJSON(text, out); !st) {
    return base::Fail(base::Error::WithCause("decode " + env.Type + " payload: " + st.error().message(), st.error()));
  }
  return {};
}

// Empty passes, since a working directory may be left out: "" and "/srv/a" are accepted, "srv/a"
// is refused before the agent is called.
base::Status CheckCwd(const std::string& cwd) {
  if (!cwd.empty() && cwd.front() != '/') {
    return base::Fail("working directory " + base::Quote(cwd) + " is not absolute");
  }
  return {};
}

}  // namespace

// Keep this list in step with the branches of apply: a type accepted here but without a branch
// there would be answered as a success that did nothing.
bool IsControlType(std::string_view type) {
  return type == acp::TypeSetMode || type == acp::TypeSetConfigOption || type == acp::TypeListSessions ||
         type == acp::TypeOpenSession || type == acp::TypeCloseSession;
}

Control::Control(Route route, logging::Logger log, std::shared_ptr<Outbound> out,
                 std::shared_ptr<ConversationTable> table, acp::Envelope env, TurnOrder::Place place,
                 std::chrono::milliseconds limit)
    : route_(std::move(route)),
      log_(std::move(log)),
      out_(std::move(out)),
      table_(std::move(table)),
      env_(std::move(env)),
      place_(std::move(place)),
      limit_(limit),
      cancel_(base::Context::WithCancel(base::Context::Background())) {}

void Control::Cancel() { cancel_.Cancel(); }

void Control::Run(const std::shared_ptr<agent::Conn>& conn) {
  // Runs on every return path, and only after the answer has been published, so the conversation's
  // next message cannot overtake it.
  base::Defer leave([this] { place_.Leave(); });
  auto answer = [&]() -> base::Result<acp::ControlResultPayload> {
    // The wait comes before the connection check, so even a failure answer keeps its place in the
    // conversation's order.
    if (!place_.WaitFirst(cancel_)) return base::Fail("cancelled before it ran: the bridge is stopping");
    if (!conn) return base::Fail("no agent connection");
    // The limit starts once the wait is over, so time spent in line does not count against the
    // agent.
    const base::Context ctx = base::Context::WithTimeout(cancel_, limit_);
    auto applied = apply(ctx, *conn);
    // The context also ends on Cancel, so the second test singles out a real timeout. Whole
    // seconds are shown: a limit of 30000 ms reads "30 s", 1500 ms reads "1 s".
    if (!applied && ctx.Done() && !cancel_.Done()) {
      return base::Fail(base::Error::WithCause(applied.error().message() + " (the agent did not answer within " +
                                                   std::to_string(limit_.count() / 1000) + " s)",
                                               applied.error()));
    }
    return applied;
  }();
  if (!answer) return publishFailure(answer.error().message());
  auto sent = out_->Publish(route_, acp::TypeControlResult, std::move(*answer), "");
  if (const auto* big = sent ? nullptr : base::As<payloadTooLarge>(sent.error())) {
    // A list of sessions too long for one message, say: the client learns why.
    return publishFailure("control_result of " + std::to_string(big->size) +
                          " bytes exceeds the bus's maximum payload of " + std::to_string(big->max) + " bytes");
  }
  if (!sent) {
    log_.Error("publish control result failed", {logging::Err(sent.error())});
    return;
  }
  log_.Info("control message applied");
}

void Control::publishFailure(const std::string& error) {
  const std::string why = CutErrorText(error);
  log_.Warn("control message failed", {logging::Str("error", why)});
  // Carries only the request type, so it stays small even when it replaces an answer that was too
  // large. If this publish fails too, the log is the only trace.
  acp::ControlResultPayload failed{.Request = env_.Type};
  if (auto st = out_->Publish(route_, acp::TypeControlResult, failed, why); !st) {
    log_.Error("publish control result failed", {logging::Err(st.error())});
  }
}

// A named session wins without being looked up in the table, so a client can address one that is
// not bound to its conversation.
base::Result<std::string> Control::sessionFor(const std::string& named) {
  if (!named.empty()) return named;
  if (auto current = table_->Session(route_.convID)) return *current;
  return base::Fail("conversation " + route_.convID + " has no agent session: send a prompt or open_session first");
}

void Control::publishState(const std::vector<acp::UpdatePayload>& state) {
  for (const acp::UpdatePayload& u : state) Update(u);
}

base::Result<acp::ControlResultPayload> Control::apply(const base::Context& ctx, agent::Conn& conn) {
  const std::string& type = env_.Type;
  acp::ControlResultPayload out{.Request = type};
  if (type == acp::TypeSetMode) {
    acp::SetModePayload p;
    if (auto st = Decode(env_, p); !st) return base::Fail(st.error());
    if (auto st = acp::CheckRequired(p); !st) return base::Fail(st.error());
    auto sid = sessionFor(p.ACPSessionID);
    if (!sid) return base::Fail(sid.error());
    if (auto st = conn.SetMode(ctx, *sid, p.ModeID); !st) return base::Fail(st.error());
    out.ACPSessionID = *sid;
    // Echoes the requested mode once the agent has accepted it; it is not read back from the
    // agent.
    out.CurrentModeID = p.ModeID;
  } else if (type == acp::TypeSetConfigOption) {
    acp::SetConfigOptionPayload p;
    if (auto st = Decode(env_, p); !st) return base::Fail(st.error());
    if (auto st = acp::CheckRequired(p); !st) return base::Fail(st.error());
    auto sid = sessionFor(p.ACPSessionID);
    if (!sid) return base::Fail(sid.error());
    auto options = conn.SetConfigOption(ctx, *sid, p.ConfigID, p.Value);
    if (!options) return base::Fail(options.error());
    out.ACPSessionID = *sid;
    out.ConfigOptions = std::move(*options);
  } else if (type == acp::TypeListSessions) {
    acp::ListSessionsPayload p;
    if (auto st = Decode(env_, p); !st) return base::Fail(st.error());
    if (auto st = CheckCwd(p.Cwd); !st) return base::Fail(st.error());
    return conn.ListSessions(ctx, p.Cwd, p.Cursor);
  } else if (type == acp::TypeOpenSession) {
    acp::OpenSessionPayload p;
    if (auto st = Decode(env_, p); !st) return base::Fail(st.error());
    if (auto st = acp::CheckRequired(p); !st) return base::Fail(st.error());
    if (auto st = CheckCwd(p.Cwd); !st) return base::Fail(st.error());
    // This object is the sink of the history the agent replays.
    auto opened = conn.OpenSession(ctx, route_.turnID, p.ACPSessionID, p.Cwd, shared_from_this());
    // Binding waits for this check, so a failed open leaves the conversation's table entry
    // untouched.
    if (!opened) return base::Fail(opened.error());
    // These updates go out before the opened session's own state, and both precede the
    // control_result that Run publishes.
    publishState(table_->Bind(route_.convID, p.ACPSessionID));
    publishState(opened->State);
    out.ACPSessionID = p.ACPSessionID;
    out.Cwd = opened->Cwd;
  } else if (type == acp::TypeCloseSession) {
    acp::CloseSessionPayload p;
    if (auto st = Decode(env_, p); !st) return base::Fail(st.error());
    auto sid = sessionFor(p.ACPSessionID);
    if (!sid) return base::Fail(sid.error());
    if (auto st = conn.CloseSession(ctx, *sid); !st) return base::Fail(st.error());
    // Reached only after the agent has closed the session; a failed close keeps the binding.
    table_->Unbind(route_.convID, *sid);
    out.ACPSessionID = *sid;
  }
  return out;
}

// A failed publish is only logged, so a lost piece of history does not make the opening fail.
void Control::Chunk(std::string_view text) {
  if (auto st = out_->StreamedChunk(route_, text); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

void Control::Update(const acp::UpdatePayload& update) {
  if (auto st = out_->Streamed(route_, acp::TypeUpdate, update, true); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

base::Status Control::PermissionQuestion(const acp::PermissionRequestPayload&) {
  return base::Fail("no permission question while a session is opened");
}

}  // namespace mirn::cmd
