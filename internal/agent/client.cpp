// The client's dispatch of the agent's calls and its turns: which session
// runs which turn, and the translation of session updates into bus updates.
// Permission requests are in permissions.cpp, file and terminal requests in
// files.cpp, the fast reader of message chunk lines in chunk_line.cpp.
#include "internal/agent/client.hpp"

#include "common/logging/logging.hpp"
#include "internal/agent/chunk_line.hpp"
#include "internal/agent/params.hpp"

namespace mirn::agent {

using nlohmann::json;

client::client(std::weak_ptr<Emitter> emitter) : emitter_(std::move(emitter)) {}

bool client::FastNotification(const base::Context& ctx, std::string_view line) {
  if (!ParseMessageChunkLine(line, fast_session_, fast_text_, fast_key_)) return false;
  if (auto st = messageChunk(ctx, fast_session_, fast_text_); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
  return true;
}

void client::BlockRead() {
  if (auto emitter = emitter_.lock()) emitter->BlockRead();
}

void client::Idle() {
  if (auto emitter = emitter_.lock()) emitter->Idle();
}

void client::Notification(const base::Context& ctx, const std::string& method, const json& params) {
  if (method != "session/update") return;
  if (auto st = SessionUpdate(ctx, params); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

base::Result<json> client::Request(const base::Context& ctx, const std::string& method, const json& params) {
  try {
    if (method == "session/request_permission") return RequestPermission(ctx, params);
    if (method == "fs/read_text_file") return ReadTextFile(ctx, params);
    if (method == "fs/write_text_file") return WriteTextFile(ctx, params);
    if (method == "terminal/create") return CreateTerminal(ctx, params);
    if (method == "terminal/output") return TerminalOutput(ctx, params);
    if (method == "terminal/release") return ReleaseTerminal(ctx, params);
    if (method == "terminal/wait_for_exit") return WaitForTerminalExit(ctx, params);
    if (method == "terminal/kill") return KillTerminal(ctx, params);
  } catch (const json::exception& e) {
    return base::Fail(InvalidParams(e.what()));
  } catch (const std::invalid_argument& e) {
    return base::Fail(InvalidParams(e.what()));
  }
  return base::Fail(NewRPCError(kMethodNotFound, "Method not found"));
}

base::Status client::SessionUpdate(const base::Context& ctx, const json& params) {
  std::string session_id = OptString(params, "sessionId");
  const json* update = Member(params, "update");
  if (!update) return {};
  std::string kind = OptString(*update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json* content = Member(*update, "content");
    if (!content || OptString(*content, "type") != "text") return {};
    return messageChunk(ctx, session_id, OptString(*content, "text"));
  }
  acp::UpdatePayload out;
  if (kind == "tool_call") {
    out.Kind = acp::KindToolStart;
    out.ToolCallID = OptString(*update, "toolCallId");
    out.Title = OptString(*update, "title");
    out.ToolKind = OptString(*update, "kind");
  } else if (kind == "tool_call_update") {
    std::string status = OptString(*update, "status");
    if (status != "completed" && status != "failed") return {};
    out.Kind = acp::KindToolEnd;
    out.ToolCallID = OptString(*update, "toolCallId");
    out.Status = std::move(status);
    out.Title = OptString(*update, "title");
  } else if (kind == "usage_update") {
    out.Kind = acp::KindUsage;
    if (const json* used = Member(*update, "used")) out.ContextUsed = used->get<int64_t>();
    if (const json* size = Member(*update, "size")) out.ContextSize = size->get<int64_t>();
    if (const json* cost = Member(*update, "cost")) {
      if (const json* amount = Member(*cost, "amount")) out.CostUSD = amount->get<double>();
    }
  } else {
    return {};
  }
  return emitUpdate(ctx, session_id, std::move(out));
}

base::Status client::messageChunk(const base::Context& ctx, std::string_view session_id, std::string_view text) {
  if (text.empty()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    if (turn == turns_.end()) return {};
    chunk_turn_.assign(turn->second.turnID);
    turn->second.answer.Append(text);
  }
  auto emitter = emitter_.lock();
  if (!emitter) return {};
  auto* update = std::get_if<acp::UpdatePayload>(&chunk_payload_);
  if (!update) update = &chunk_payload_.emplace<acp::UpdatePayload>();
  update->Kind.assign(acp::KindMessageChunk);
  update->Text.assign(text);
  return emitter->Emit(ctx, chunk_turn_, acp::TypeUpdate, chunk_payload_);
}

base::Status client::emitUpdate(const base::Context& ctx, std::string_view session_id, acp::UpdatePayload update) {
  auto turn = turnFor(session_id);
  if (!turn) return {};
  auto emitter = emitter_.lock();
  if (!emitter) return {};
  return emitter->Emit(ctx, *turn, acp::TypeUpdate, acp::AnyPayload(std::move(update)));
}

bool client::beginTurn(const std::string& session_id, const std::string& turn_id, const base::Context& wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!base::Wait(wait, session_free_, lock, [&] { return turns_.find(session_id) == turns_.end(); }) || wait.Done()) {
    return false;
  }
  turns_.emplace(session_id, runningTurn{turn_id, {}, {}});
  return true;
}

std::string client::endTurn(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end()) return {};
  withdrawPermissions(it->second);
  std::string text = std::move(it->second.answer.text);
  turns_.erase(it);
  session_free_.notify_all();
  return text;
}

bool client::cancelTurn(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end() || it->second.turnID != turn_id) return false;
  withdrawPermissions(it->second);
  return true;
}

std::optional<std::string> client::turnFor(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end()) return std::nullopt;
  return it->second.turnID;
}

}  // namespace mirn::agent
