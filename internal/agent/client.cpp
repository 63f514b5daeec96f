// The client's dispatch of the agent's calls and its turns: which session
// runs which turn, and the translation of session updates for the turn's
// sink. Permission requests are in permissions.cpp, file and terminal
// requests in files.cpp, the fast reader of message chunk lines in
// chunk_line.cpp.
#include "internal/agent/client.hpp"

#include "common/logging/logging.hpp"
#include "internal/agent/chunk_line.hpp"
#include "internal/agent/params.hpp"
#include "internal/agent/translate.hpp"

namespace mirn::agent {

using nlohmann::json;

// Tries the cheap reader first; false hands the line to the general parser, so nothing may be
// delivered before the line is known to be a chunk. The fast_ strings are reused without a lock,
// which holds only while one thread calls this.
bool client::FastNotification(std::string_view line) {
  if (!ParseMessageChunkLine(line, fast_session_, fast_text_, fast_key_)) return false;
  messageChunk(fast_session_, fast_text_);
  return true;
}

void client::BlockRead() {
  if (observer_) observer_->BlockRead();
}

void client::Idle() {
  if (observer_) observer_->Idle();
}

void client::Notification(const std::string& method, const json& params) {
  if (method != "session/update") return;
  SessionUpdate(params);
}

// Each path either sends the reply or moves it on to the method that takes over the request, so
// exactly one place owns it.
void client::Request(const std::string& method, json params, Reply reply) {
  if (method == "session/request_permission") return RequestPermission(params, std::move(reply));
  if (method == "fs/read_text_file" || method == "fs/write_text_file") {
    return serveFile(method, std::move(params), std::move(reply));
  }
  if (method.starts_with("terminal/")) {
    // Only the listed names get the terminal error; another, such as terminal/resize, falls
    // through to "Method not found".
    static const std::set<std::string, std::less<>> kTerminal = {
        "terminal/create", "terminal/output", "terminal/release", "terminal/wait_for_exit", "terminal/kill"};
    if (kTerminal.count(method)) return reply.Send(base::Fail(errNoTerminal));
  }
  reply.Send(base::Fail(NewRPCError(kMethodNotFound, "Method not found")));
}

void client::SessionUpdate(const json& params) {
  const std::string session_id = OptString(params, "sessionId");
  auto sink = sinkFor(session_id);
  // Past this line a missing sink means sessions_ is set, which the loop below relies on when it
  // calls OutsideTurn.
  if (!sink && !sessions_) return;
  // Outside a turn only a protocol-2 conversation can take an update.
  const bool extended = !sink || sink->Extended();
  auto modes = extended ? modesOf(session_id) : nullptr;
  UpdateContext ctx{.extended = extended};
  if (modes) ctx.modes = *modes;
  auto updates = TranslateUpdate(params, ctx);
  if (!updates) {
    logging::L().Warn("acp: malformed session/update; dropping",
                      {logging::Err(updates.error()), logging::Str("acp_session", session_id)});
    return;
  }
  for (const acp::UpdatePayload& u : *updates) {
    if (!sink) {
      sessions_->OutsideTurn(session_id, u);
    } else if (u.Kind == acp::KindMessageChunk) {
      sink->AppendAnswer(u.Text);
      sink->Chunk(u.Text);
    } else {
      sink->Update(u);
    }
  }
}

void client::messageChunk(std::string_view session_id, std::string_view text) {
  if (text.empty()) return;
  if (auto sink = sinkFor(session_id)) {
    sink->AppendAnswer(text);
    sink->Chunk(text);
  }
}

// The returned pointer shares ownership, so callers use the sink without mu_ and it stays alive
// even if endTurn removes the turn meanwhile.
std::shared_ptr<TurnSink> client::sinkFor(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  return it == turns_.end() ? nullptr : it->second.sink;
}

std::shared_ptr<const std::vector<acp::SessionMode>> client::modesOf(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = modes_.find(session_id);
  return it == modes_.end() ? nullptr : it->second;
}

void client::rememberModes(const std::string& session_id, std::vector<acp::SessionMode> modes) {
  // The list is replaced, never changed in place, so a reader that got the old one from modesOf
  // can go on using it without the lock.
  auto shared = std::make_shared<const std::vector<acp::SessionMode>>(std::move(modes));
  std::lock_guard<std::mutex> lock(mu_);
  modes_[session_id] = std::move(shared);
}

void client::forgetSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  modes_.erase(session_id);
}

std::shared_ptr<TurnSink> client::turnByID(const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [sid, turn] : turns_) {
    if (turn.turnID == turn_id) return turn.sink;
  }
  return nullptr;
}

// `sink` must not be null, since endTurn calls through it. try_emplace leaves a running turn as it
// is: with t1 on s1, beginning t2 there gives kBusy and t1 keeps its sink. Stop sets stopped_
// under the same lock, so a turn is either refused or in turns_ before Stop collects the running
// ones.
client::Begin client::beginTurn(const std::string& session_id, const std::string& turn_id,
                                std::shared_ptr<TurnSink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Begin::kStopped;
  return turns_.try_emplace(session_id, runningTurn{turn_id, std::move(sink)}).second ? Begin::kBegun : Begin::kBusy;
}

void client::endTurn(const std::string& session_id) {
  std::shared_ptr<TurnSink> sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = turns_.find(session_id);
    if (it == turns_.end()) return;
    sink = std::move(it->second.sink);
    // The turn leaves the map first, so when its requests are withdrawn, outside the lock, no
    // lookup finds it any more.
    turns_.erase(it);
  }
  sink->WithdrawPermissions();
}

bool client::cancelTurn(const std::string& session_id, const std::string& turn_id) {
  std::shared_ptr<TurnSink> sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = turns_.find(session_id);
    // A late cancel for t1 must not withdraw the requests of t2 that now runs on the session.
    if (it == turns_.end() || it->second.turnID != turn_id) return false;
    sink = it->second.sink;
  }
  // The turn stays in turns_, so its updates still reach the sink until endTurn.
  sink->WithdrawPermissions();
  return true;
}

void client::Stop() {
  std::vector<std::shared_ptr<TurnSink>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& [sid, turn] : turns_) running.push_back(turn.sink);
  }
  // Works on copies of the pointers, outside mu_; the turns stay in the map for endTurn to remove.
  for (auto& sink : running) sink->WithdrawPermissions();
  // File requests are bounded reads and writes of the local disk.
  (void)files_.Stop(base::Clock::now() + std::chrono::seconds(2));
}

}  // namespace mirn::agent
