// The permission round trip: a request of the agent is put to the user
// through its turn's sink and kept, with its Reply, until the user's answer
// arrives through resolvePermission; a turn that ends or is cancelled, or
// the agent's withdrawal, answers it cancelled. No thread waits for it.
#include <algorithm>

#include "common/ids/ids.hpp"
#include "common/logging/logging.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/params.hpp"

namespace mirn::agent {

using nlohmann::json;

namespace {

json Cancelled() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

}  // namespace

acp::PermissionRequestPayload permissionRequest(const std::string& permission_id, const json& params) {
  acp::PermissionRequestPayload out;
  out.PermissionID = permission_id;
  const json* tool = Member(params, "toolCall");
  if (tool) {
    out.ToolCallID = OptString(*tool, "toolCallId");
    out.Title = OptString(*tool, "title");
    out.ToolKind = OptString(*tool, "kind");
    // Invalid UTF-8 in the input is replaced; the default handler would throw.
    if (const json* raw = Member(*tool, "rawInput"))
      out.RawInput = raw->dump(-1, ' ', false, json::error_handler_t::replace);
    if (const json* locations = Member(*tool, "locations")) {
      // An entry that is no object or has no path still adds an empty string.
      for (const auto& loc : *locations) out.Locations.push_back(OptString(loc, "path"));
    }
    if (const json* content = Member(*tool, "content")) {
      for (const auto& entry : *content) {
        if (OptString(entry, "type") != "diff") continue;
        out.Diffs.push_back({OptString(entry, "path"), OptString(entry, "oldText"), OptString(entry, "newText")});
      }
    }
  }
  if (const json* options = Member(params, "options")) {
    for (const auto& o : *options) {
      out.Options.push_back({OptString(o, "optionId"), OptString(o, "name"), OptString(o, "kind")});
    }
  }
  return out;
}

void client::RequestPermission(const json& params, Reply reply) {
  const std::string session_id = OptString(params, "sessionId");
  // A member of the wrong type throws here, before the request is recorded anywhere, so there is
  // nothing to undo.
  acp::PermissionRequestPayload payload = permissionRequest(ids::New(), params);
  const std::string id = payload.PermissionID;
  std::shared_ptr<TurnSink> sink;
  std::string turn_id;
  {
    // The request joins its turn at once, so that the turn's end or cancel
    // withdraws it.
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    // Without a turn there is no sink to ask through and no turn end to withdraw the request.
    if (stopped_ || turn == turns_.end()) return reply.Send(Cancelled());
    if (pending_.size() >= kMaxPendingPermissions) {
      return reply.Send(base::Fail(NewRPCError(kServerBusy, "too many permission requests waiting")));
    }
    permissionSlot slot{turn->second.turnID, session_id, {}, reply};
    // Kept so that resolvePermission can check the user's choice against what the agent offered.
    for (const auto& o : payload.Options) slot.offered.push_back(o.OptionID);
    turn_id = turn->second.turnID;
    sink = turn->second.sink;
    // The turn's set, pending_by_reply_ and pending_ change together under mu_; take and
    // takePermissions undo all three.
    turn->second.permissions.insert(id);
    pending_by_reply_[reply.id()] = id;
    pending_.emplace(id, std::move(slot));
  }
  // Called without mu_, after the slot is recorded, so an answer that comes back at once finds it.
  // The shared_ptr keeps the sink alive if the turn ends meanwhile.
  if (auto st = sink->PermissionQuestion(payload); !st) {
    logging::L().Error("acp: emit permission request failed",
                       {logging::Err(st.error()), logging::Str("turn_id", turn_id)});
    // Empty when another path took the slot first and so has the reply to send.
    std::optional<permissionSlot> slot = take(id);
    if (slot) slot->reply.Send(Cancelled());
  }
}

// Removing the slot gives the caller the sole right to answer it: of two racing paths, one gets
// the slot and the other nullopt. Locks mu_ itself, so callers must not hold it.
std::optional<client::permissionSlot> client::take(const std::string& permission_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(permission_id);
  if (it == pending_.end()) return std::nullopt;
  permissionSlot slot = std::move(it->second);
  pending_.erase(it);
  pending_by_reply_.erase(slot.reply.id());
  if (auto turn = turns_.find(slot.sessionID); turn != turns_.end()) turn->second.permissions.erase(permission_id);
  return slot;
}

void client::Withdrawn(const Reply& reply) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_by_reply_.find(reply.id());
    if (it == pending_by_reply_.end()) return;
    id = it->second;
  }
  // The lock is released by now, so an answer may have won in between; take then returns nothing
  // and no second reply goes out.
  if (auto slot = take(id)) slot->reply.Send(Cancelled());
}

PermissionAnswer client::resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(answer.PermissionID);
    // Checked before take, so an answer naming the wrong turn leaves the request pending.
    if (it == pending_.end() || it->second.turnID != turn_id) return PermissionAnswer::Unknown;
  }
  std::optional<permissionSlot> slot = take(answer.PermissionID);
  if (!slot) return PermissionAnswer::Unknown;
  // If "allow" and "reject" were offered, "maybe" gives NotOffered and the agent is told
  // cancelled. An empty option also cancels but counts as Delivered.
  bool offered = answer.Cancelled || answer.OptionID.empty() ||
                 std::find(slot->offered.begin(), slot->offered.end(), answer.OptionID) != slot->offered.end();
  if (!offered || answer.Cancelled || answer.OptionID.empty()) {
    slot->reply.Send(Cancelled());
  } else {
    slot->reply.Send(json{{"outcome", {{"outcome", "selected"}, {"optionId", answer.OptionID}}}});
  }
  return offered ? PermissionAnswer::Delivered : PermissionAnswer::NotOffered;
}

// Expects mu_ to be held. It cannot use take, which would lock mu_ again and erase from the set
// this loop walks. The slots are handed out so the replies can be sent later.
void client::takePermissions(runningTurn& turn, std::vector<permissionSlot>& out) {
  for (const auto& id : turn.permissions) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    // Needs the reply's id, so it comes before the slot is moved away.
    pending_by_reply_.erase(it->second.reply.id());
    out.push_back(std::move(it->second));
    pending_.erase(it);
  }
  turn.permissions.clear();
}

// The slots have already left pending_, so no other path can answer them; clearing the list keeps
// a repeated call from replying twice.
void client::answerCancelled(std::vector<permissionSlot>& slots) {
  for (auto& slot : slots) slot.reply.Send(Cancelled());
  slots.clear();
}

}  // namespace mirn::agent
