// The permission round trip: a request of the agent is published as a
// permission_request of its turn and waits for the user's answer, which
// arrives through resolvePermission; a turn that ends or is cancelled
// withdraws its waiting requests.
#include <algorithm>

#include "common/base/defer.hpp"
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
    if (const json* raw = Member(*tool, "rawInput"))
      out.RawInput = raw->dump(-1, ' ', false, json::error_handler_t::replace);
    if (const json* locations = Member(*tool, "locations")) {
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

json client::RequestPermission(const base::Context& ctx, const json& params) {
  const std::string session_id = OptString(params, "sessionId");
  acp::PermissionRequestPayload payload = permissionRequest(ids::New(), params);
  const std::string id = payload.PermissionID;
  auto slot = std::make_shared<permissionSlot>();
  for (const auto& o : payload.Options) slot->offered.push_back(o.OptionID);
  {
    // The request joins its turn at once, so that the turn's end or cancel
    // withdraws it.
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    if (turn == turns_.end()) return Cancelled();
    slot->turnID = turn->second.turnID;
    turn->second.permissions.insert(id);
    pending_[id] = slot;
  }
  base::Defer remove([&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
    if (auto turn = turns_.find(session_id); turn != turns_.end()) turn->second.permissions.erase(id);
  });

  auto emitter = emitter_.lock();
  if (!emitter) return Cancelled();
  if (auto st = emitter->Emit(ctx, slot->turnID, acp::TypePermissionRequest, acp::AnyPayload(std::move(payload)));
      !st) {
    logging::L().Error("acp: emit permission request failed",
                       {logging::Err(st.error()), logging::Str("turn_id", slot->turnID)});
    return Cancelled();
  }
  emitter.reset();
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!base::Wait(ctx, slot->cv, lock, [&] { return slot->answer.has_value(); })) return Cancelled();
  const acp::PermissionResponsePayload& answer = *slot->answer;
  if (answer.Cancelled || answer.OptionID.empty()) return Cancelled();
  return json{{"outcome", {{"outcome", "selected"}, {"optionId", answer.OptionID}}}};
}

PermissionAnswer client::resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  std::shared_ptr<permissionSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(answer.PermissionID);
    if (it == pending_.end() || it->second->turnID != turn_id) return PermissionAnswer::Unknown;
    slot = it->second;
  }
  bool offered = answer.Cancelled || answer.OptionID.empty() ||
                 std::find(slot->offered.begin(), slot->offered.end(), answer.OptionID) != slot->offered.end();
  std::lock_guard<std::mutex> lock(slot->mu);
  if (slot->answer) return PermissionAnswer::Unknown;
  slot->answer = answer;
  if (!offered) slot->answer->Cancelled = true;
  slot->cv.notify_all();
  return offered ? PermissionAnswer::Delivered : PermissionAnswer::NotOffered;
}

void client::withdrawPermissions(runningTurn& turn) {
  for (const auto& id : turn.permissions) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    std::shared_ptr<permissionSlot> slot = std::move(it->second);
    pending_.erase(it);
    std::lock_guard<std::mutex> slot_lock(slot->mu);
    if (!slot->answer) slot->answer = acp::PermissionResponsePayload{id, "", true};
    slot->cv.notify_all();
  }
  turn.permissions.clear();
}

}  // namespace mirn::agent
