// The permission round trip: a request of the agent is put to the user
// through its turn's sink and kept, with its Reply, until the user's answer
// arrives through resolvePermission; a turn that ends or is cancelled, or
// the agent's withdrawal, answers it cancelled. No thread waits for it.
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
  std::shared_ptr<TurnSink> sink;
  std::string turn_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    if (!stopped_ && turn != turns_.end()) {
      sink = turn->second.sink;
      turn_id = turn->second.turnID;
    }
  }
  if (!sink) return reply.Send(Cancelled());
  acp::PermissionRequestPayload payload = permissionRequest(ids::New(), params);
  std::vector<std::string> offered;
  for (const auto& o : payload.Options) offered.push_back(o.OptionID);
  // The turn keeps the request before the question goes out, so that its
  // end or cancel withdraws it whatever the user does.
  const void* reply_id = reply.id();
  if (!sink->KeepPermission(payload.PermissionID, std::move(offered), reply)) {
    return reply.Send(base::Fail(NewRPCError(kServerBusy, "too many permission requests waiting")));
  }
  if (auto st = sink->PermissionQuestion(payload); !st) {
    logging::L().Error("acp: emit permission request failed",
                       {logging::Err(st.error()), logging::Str("turn_id", turn_id)});
    (void)sink->WithdrawPermission(reply_id);  // answered cancelled, unless the turn ended meanwhile
  }
}

void client::Withdrawn(const Reply& reply) {
  std::vector<std::shared_ptr<TurnSink>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [sid, turn] : turns_) running.push_back(turn.sink);
  }
  for (auto& sink : running) {
    if (sink->WithdrawPermission(reply.id())) return;
  }
}

PermissionAnswer client::resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  auto sink = turnByID(turn_id);
  return sink ? sink->ResolvePermission(answer) : PermissionAnswer::Unknown;
}

}  // namespace mirn::agent
