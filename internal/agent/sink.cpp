// A running turn's own state on the agent side: its answer and the
// permission requests it keeps for the user.
#include "internal/agent/sink.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mirn::agent {

namespace {

nlohmann::json CancelledOutcome() { return nlohmann::json{{"outcome", {{"outcome", "cancelled"}}}}; }

}  // namespace

TurnSink::~TurnSink() { WithdrawPermissions(); }

void TurnSink::SessionChosen(const ChosenSession&) {}

// The default has no line to wait in and lets the turn begin at once.
bool TurnSink::WaitForSession(const std::string&, const base::Context&) { return true; }

void TurnSink::AppendAnswer(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_.append(text);
}

std::string TurnSink::TakeAnswer() {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves answer_ empty, so a second take gives "" unless more text was appended in between.
  return std::exchange(answer_, {});
}

bool TurnSink::KeepPermission(const std::string& permission_id, std::vector<std::string> offered, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Count and insert share one lock, so concurrent callers can't pass the limit together: with
  // 1024 waiting, the next is refused and its caller has to answer the agent.
  if (permissions_.size() >= kMaxPendingPermissions) return false;
  permissions_.emplace(permission_id, waiting{std::move(offered), std::move(reply)});
  return true;
}

PermissionAnswer TurnSink::ResolvePermission(const acp::PermissionResponsePayload& answer) {
  std::vector<std::string> offered;
  std::optional<Reply> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = permissions_.find(answer.PermissionID);
    if (it == permissions_.end()) return PermissionAnswer::Unknown;
    offered = std::move(it->second.offered);
    // Taking the reply out and erasing the entry under the lock lets just one of an answer and a
    // withdrawal have it; the loser finds no entry. The sending waits until the lock is released.
    reply.emplace(std::move(it->second.reply));
    permissions_.erase(it);
  }
  const bool dismissed = answer.Cancelled || answer.OptionID.empty();
  // With "a" and "b" offered, "b" is sent as selected, "c" is sent as cancelled and reported
  // NotOffered, and an empty option id is sent as cancelled but counts as Delivered.
  const bool known = std::find(offered.begin(), offered.end(), answer.OptionID) != offered.end();
  if (dismissed || !known) {
    reply->Send(CancelledOutcome());
  } else {
    reply->Send(nlohmann::json{{"outcome", {{"outcome", "selected"}, {"optionId", answer.OptionID}}}});
  }
  return dismissed || known ? PermissionAnswer::Delivered : PermissionAnswer::NotOffered;
}

bool TurnSink::WithdrawPermission(const void* reply_id) {
  std::optional<Reply> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The map is keyed by permission id while a withdrawal knows only the reply's id, hence the
    // scan over the entries.
    auto it = std::find_if(permissions_.begin(), permissions_.end(),
                           [&](const auto& entry) { return entry.second.reply.id() == reply_id; });
    if (it == permissions_.end()) return false;
    reply.emplace(std::move(it->second.reply));
    permissions_.erase(it);
  }
  reply->Send(CancelledOutcome());
  return true;
}

void TurnSink::WithdrawPermissions() {
  std::map<std::string, waiting> withdrawn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Empties the map in one step, so the replies can be sent without the lock and a repeated call
    // finds nothing to answer.
    withdrawn.swap(permissions_);
  }
  for (auto& [id, w] : withdrawn) w.reply.Send(CancelledOutcome());
}

}  // namespace mirn::agent
