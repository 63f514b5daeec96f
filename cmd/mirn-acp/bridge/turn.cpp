#include "cmd/mirn-acp/bridge/turn.hpp"

#include <fmt/format.h>

#include "common/base/defer.hpp"

namespace mirn::cmd {

std::string CutErrorText(std::string_view text) {
  if (text.size() <= kMaxErrorText) return std::string(text);
  size_t keep = kMaxErrorText;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // a whole character
  return fmt::format("{} … ({} more bytes)", text.substr(0, keep), text.size() - keep);
}

Turn::Turn(Route route, logging::Logger log, std::shared_ptr<Outbound> out, acp::PromptPayload prompt, TurnOrder order,
           TurnOrder::Place place)
    : route_(std::move(route)),
      log_(std::move(log)),
      out_(std::move(out)),
      prompt_(std::move(prompt)),
      cut_(base::Context::WithCancel(base::Context::Background())),
      cancel_(base::Context::WithCancel(cut_)),
      order_(std::move(order)),
      place_(std::move(place)) {}

void Turn::Cancel() { cancel_.Cancel(); }

void Turn::Cut() { cut_.Cancel(); }

void Turn::UseConversation(bool extended, TurnOrder::Place place, std::shared_ptr<ConversationTable> table) {
  extended_ = extended;
  convPlace_ = std::move(place);
  table_ = std::move(table);
}

void Turn::WaitItsTurn() {
  // Cancelled while it waited: Run ends it as cancelled.
  if (!convPlace_.WaitFirst(cancel_)) return;
  (void)place_.WaitFirst(cancel_);
}

void Turn::SessionChosen(const agent::ChosenSession& session) {
  if (!extended_ || !table_) return;
  std::vector<acp::UpdatePayload> stashed = table_->Bind(route_.convID, session.id);
  // What the agent said of the session before this turn could claim it,
  // then what its new or load answer said.
  for (const auto& u : stashed) Update(u);
  for (const auto& u : session.state) Update(u);
}

void Turn::Run(const std::shared_ptr<agent::Conn>& conn) {
  // The next turn of the session goes once this one's outcome is out, so
  // its messages follow this turn's result.
  base::Defer leave([this] {
    place_.Leave();
    sessionPlace_.Leave();
    convPlace_.Leave();
  });
  log_.Info("turn started", {logging::Str("acp_session", prompt_.ACPSessionID)});
  if (cancel_.Done()) {
    // Cancelled while it waited for a free place: the agent never saw it.
    agent::PromptResult cancelled;
    cancelled.StopReason = "cancelled";
    publishOutcome(std::move(cancelled));
    return;
  }
  if (!conn) {
    log_.Error("turn failed", {logging::Str("error", "no agent connection")});
    publishFailure("no agent connection");
    return;
  }
  agent::PromptResult session;
  auto result = conn->Prompt(cut_, cancel_, route_.turnID, prompt_, shared_from_this(), &session);
  if (!result) {
    const std::string why = CutErrorText(result.error().message());
    log_.Error("turn failed", {logging::Str("error", why)});
    // The platform learns a session the agent made even when the turn
    // failed, so that the next prompt can go on in it.
    if (session.Created) publishSessionStarted(session);
    publishFailure(why);
    return;
  }
  publishOutcome(std::move(*result));
}

void Turn::publishSessionStarted(const agent::PromptResult& session) {
  acp::SessionStartedPayload started{session.SessionID, session.Cwd};
  if (auto st = out_->Publish(route_, acp::TypeSessionStarted, started, ""); !st) {
    log_.Error("publish session_started failed", {logging::Err(st.error())});
  }
}

void Turn::publishOutcome(agent::PromptResult result) {
  if (extended_ && result.Usage) {
    if (auto st = out_->Publish(route_, acp::TypeUpdate, *result.Usage, ""); !st) {
      logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
    }
  }
  if (result.Created) publishSessionStarted(result);
  const std::string stop_reason = result.StopReason;
  acp::ResultPayload done{std::move(result.Answer), result.StopReason};
  auto sent = out_->Publish(route_, acp::TypeResult, acp::AnyPayload(std::move(done)), "");
  if (!sent) {
    if (const auto* big = base::As<payloadTooLarge>(sent.error())) {
      // The updates carried the text already; the turn must still end.
      log_.Warn("result larger than the bus's maximum payload; publishing an error result",
                {logging::Int("size", big->size), logging::Int("max_payload", big->max)});
      publishFailure(
          fmt::format("result of {} bytes exceeds the bus's maximum payload of {} bytes; "
                      "the answer was streamed in the updates",
                      big->size, big->max));
      return;
    }
    log_.Error("publish result failed", {logging::Err(sent.error())});
    return;
  }
  log_.Info("turn complete", {logging::Str("stop_reason", stop_reason)});
}

void Turn::publishFailure(const std::string& error_text) {
  if (auto st = out_->PublishFailure(route_, error_text); !st) {
    log_.Error("publish failure result failed", {logging::Err(st.error())});
  }
}

void Turn::Chunk(std::string_view text) {
  if (auto st = out_->StreamedChunk(route_, text); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

void Turn::Update(const acp::UpdatePayload& update) {
  if (auto st = out_->Streamed(route_, acp::TypeUpdate, update, extended_); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

bool Turn::WaitForSession(const std::string& session_id, const base::Context& cancel) {
  if (session_id == prompt_.ACPSessionID) return true;  // in that line since its arrival
  sessionPlace_ = order_.Join(session_id);
  return sessionPlace_.WaitFirst(cancel);
}

base::Status Turn::PermissionQuestion(const acp::PermissionRequestPayload& question) {
  return out_->Streamed(route_, acp::TypePermissionRequest, question);
}

}  // namespace mirn::cmd
