#include "internal/agent/jsonrpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"

namespace mirn::agent {

using nlohmann::json;

const base::Error ErrCancelIgnored = base::Error::Sentinel("the agent did not end the cancelled request in time");

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A longer line is skipped up to its end instead of buffered.
constexpr size_t kMaxLine = 64 * 1024 * 1024;
// After the agent exits, what it wrote before is still read, up to this much.
constexpr size_t kMaxReadAfterExit = 64 * 1024 * 1024;
// What the reader takes in one go before it looks at the agent's exit and a Close.
constexpr size_t kReadBurst = 4 * 1024 * 1024;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ErrorLine(const std::string& key, const base::Error& error) {
  json err;
  if (const RPCError* rpc = base::As<RPCError>(error)) {
    err = {{"code", rpc->Code}, {"message", rpc->Message}};
    if (!rpc->Data.is_null()) err["data"] = rpc->Data;
  } else {
    err = {{"code", kInternalError}, {"message", "Internal error"}, {"data", {{"error", error.message()}}}};
  }
  return R"({"jsonrpc":"2.0","id":)" + key + R"(,"error":)" + Dump(err) + "}\n";
}

}  // namespace

base::Error NewRPCError(int code, std::string message, json data) {
  std::string text = message;
  if (!data.is_null()) text += ": " + Dump(data);
  return base::Error::Record(std::move(text), RPCError{code, std::move(message), std::move(data)});
}

// What replies need of the connection; lives as long as the last of them.
struct Connection::Shared {
  std::shared_ptr<Outbox> outbox;
  base::Context ctx;  // ends when the connection ends; parent of every request's
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Reply::State>> incoming;  // by the id's JSON text
};

struct Reply::State {
  std::shared_ptr<Connection::Shared> shared;
  std::string key;  // the request's id as JSON text
  base::Context ctx;
  std::atomic<bool> sent{false};

  // Claims the one answer; false when it was given already.
  bool Claim() {
    if (sent.exchange(true)) return false;
    std::lock_guard<std::mutex> lock(shared->mu);
    if (auto it = shared->incoming.find(key); it != shared->incoming.end() && it->second.get() == this) {
      shared->incoming.erase(it);
    }
    return true;
  }
};

const base::Context& Reply::context() const { return state_->ctx; }

void Reply::Send(base::Result<json> result) const {
  if (!state_->Claim()) return;
  std::string line;
  if (result) {
    line = R"({"jsonrpc":"2.0","id":)" + state_->key + R"(,"result":)" + Dump(*result) + "}\n";
  } else {
    line = ErrorLine(state_->key, result.error());
  }
  // An agent that stopped reading is seen by the outbox; the answer is lost with it.
  (void)state_->shared->outbox->PutNow(std::move(line));
}

std::string Reply::LinePrefix() const { return R"({"jsonrpc":"2.0","id":)" + state_->key + R"(,"result":)"; }

void Reply::SendLine(std::string line, std::shared_ptr<void> hold) const {
  if (!state_->Claim()) return;
  line += "}\n";
  (void)state_->shared->outbox->PutNow(std::move(line), std::move(hold));  // as in Send
}

struct Connection::PendingCall {
  bool done = false;  // guarded by mu_ of the connection
  base::Result<json> result = base::Fail(ErrConnClosed);
  // Its own wake-up, so that an answer wakes only its caller and not every
  // call that waits (hundreds at once when many turns start together).
  std::condition_variable_any answered;
};

Connection::Connection(int write_fd, int read_fd, int exit_fd, Handler* handler, Limits limits)
    : handler_(handler),
      write_fd_(write_fd),
      read_fd_(read_fd),
      exit_fd_(exit_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      limits_(limits),
      shared_(std::make_shared<Shared>()) {
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  shared_->outbox = std::make_shared<Outbox>(write_fd_, limits_.WriteStall, limits_.OutboxBytes);
  shared_->ctx = base::Context::WithCancel(base::Context::Background());
}

Connection::~Connection() {
  Close();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::Start() {
  shared_->outbox->Start([this](const base::Error& why) {
    if (base::Is(why, ErrNotReading)) {
      logging::L().Warn("acp: agent is not reading its input; closing the connection");
    }
    finish(why);
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);  // the reader ends too
  });
  reader_ = std::thread([this] {
    base::NameThisThread("agent-reader");
    readLoop();
  });
}

void Connection::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  shared_->outbox->Close();
  finish(ErrConnClosed);
}

bool Connection::IsDone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool Connection::WaitDone(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return base::Wait(ctx, cv_, lock, [&] { return done_; });
}

base::Error Connection::EndReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_reason_.value_or(ErrConnClosed);
}

// Fails every outstanding call and ends every incoming request's context;
// the first reason counts.
void Connection::finish(const base::Error& why) {
  std::map<int64_t, std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!end_reason_) end_reason_ = why;
    done_ = true;
    calls.swap(pending_);
    for (auto& [id, call] : calls) {
      call->result = base::Fail(*end_reason_);
      call->done = true;
      call->answered.notify_all();
    }
    cv_.notify_all();
  }
  shared_->ctx.Cancel();
}

void Connection::readLoop() {
  // Not zero-filled: an agent that writes little touches few of its pages.
  cap_ = kReadChunk;
  buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  bool burst = false;  // lines were handled since the last Idle
  for (;;) {
    ReadState state = readAvailable(burst);
    if (state == ReadState::kEnded) break;
    if (state == ReadState::kDrained && burst) {
      burst = false;
      handler_->Idle();
    }
    pollfd fds[3] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {exit_fd_, POLLIN, 0}};
    if (::poll(fds, exit_fd_ >= 0 ? 3 : 2, state == ReadState::kMore ? 0 : -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (exit_fd_ >= 0 && (fds[2].revents & POLLIN)) {
      // The agent has exited. What it wrote is in the pipe; something it
      // started may hold the pipe open (and keep writing), so its end is not
      // waited for: what is there now is read, up to a bound.
      size_t read_after_exit = 0;
      while (read_after_exit < kMaxReadAfterExit) {
        size_t had = total_read_;
        if (readAvailable(burst) != ReadState::kMore) break;
        read_after_exit += total_read_ - had;
      }
      if (burst) handler_->Idle();
      break;
    }
  }
  finish(ErrConnClosed);
}

Connection::ReadState Connection::readAvailable(bool& burst) {
  // Bounded, so that an agent (or a child of it) that writes without pause
  // does not keep the reader from seeing the agent's exit or a Close.
  const size_t until = total_read_ + kReadBurst;
  for (;;) {
    if (total_read_ >= until) return ReadState::kMore;
    if (tail_ == cap_) {
      if (head_ > 0) {
        std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      } else if (cap_ < kMaxLine) {
        cap_ = std::min(cap_ * 2, kMaxLine);
        auto grown = std::make_unique_for_overwrite<char[]>(cap_);
        std::memcpy(grown.get(), buf_.get(), tail_);
        buf_ = std::move(grown);
      } else {
        logging::L().Debug("acp: skipping an overlong line from the agent");
        skipping_ = true;
        head_ = tail_ = 0;
      }
    }
    ssize_t n = ::read(read_fd_, buf_.get() + tail_, cap_ - tail_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::kDrained;
    if (n <= 0) return ReadState::kEnded;  // end of the agent's output, or a read error
    size_t scan = tail_;
    tail_ += static_cast<size_t>(n);
    total_read_ += static_cast<size_t>(n);
    burst = true;
    handler_->BlockRead();
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_.get() + scan, '\n', tail_ - scan));
      if (!nl) break;
      size_t end = static_cast<size_t>(nl - buf_.get());
      if (skipping_) {
        skipping_ = false;
      } else {
        handleLine(std::string_view(buf_.get() + head_, end - head_));
      }
      head_ = scan = end + 1;
    }
    if (skipping_ || head_ == tail_) head_ = tail_ = 0;
  }
}

void Connection::handleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return;
  if (handler_->FastNotification(line)) return;
  json msg = json::parse(line.begin(), line.end(), nullptr, false);
  if (msg.is_discarded() && !base::ValidUTF8(line)) {
    // Invalid UTF-8 (inside strings, as agents sometimes cut text mid-character)
    // becomes U+FFFD rather than costing the whole message.
    std::string repaired = base::ToValidUTF8(line);
    msg = json::parse(repaired, nullptr, false);
  }
  if (msg.is_discarded() || !msg.is_object()) {
    logging::L().Debug("acp: dropped a line from the agent that is not a JSON object");
    return;
  }
  dispatch(msg);
}

void Connection::dispatch(json& msg) {
  auto method = msg.find("method");
  auto id = msg.find("id");
  auto params_it = msg.find("params");
  json params = params_it == msg.end() ? json(nullptr) : std::move(*params_it);
  if (method != msg.end() && method->is_string()) {
    const std::string& name = method->get_ref<const std::string&>();
    if (id != msg.end()) {
      startRequest(std::move(*id), name, std::move(params));
      return;
    }
    if (name == "$/cancel_request") {
      cancelIncoming(params);
      return;
    }
    try {
      handler_->Notification(name, params);
    } catch (const std::exception& e) {
      logging::L().Debug("acp: notification dropped", {logging::Str("method", name), logging::Str("error", e.what())});
    }
    return;
  }
  if (id != msg.end() && id->is_number_integer() && (msg.contains("result") || msg.contains("error"))) {
    deliver(id->get<int64_t>(), msg);
    return;
  }
  logging::L().Debug("acp: dropped a message of unknown shape from the agent");
}

void Connection::deliver(int64_t id, json& msg) {
  base::Result<json> result = base::Fail(ErrConnClosed);
  if (auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
    int code = 0;
    std::string message = "unknown error";
    json data;
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<int>();
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
      if (auto d = err->find("data"); d != err->end()) data = std::move(*d);
    }
    result = base::Fail(NewRPCError(code, std::move(message), std::move(data)));
  } else {
    auto res = msg.find("result");
    result = res == msg.end() ? json(nullptr) : std::move(*res);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    logging::L().Debug("acp: dropped an answer to no waiting request", {logging::Int("id", id)});
    return;
  }
  it->second->result = std::move(result);
  it->second->done = true;
  it->second->answered.notify_all();
  pending_.erase(it);
}

void Connection::startRequest(json id, const std::string& method, json params) {
  auto state = std::make_shared<Reply::State>();
  state->shared = shared_;
  state->key = Dump(id);
  state->ctx = base::Context::WithCancel(shared_->ctx);
  bool busy;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    busy = shared_->incoming.size() >= limits_.MaxIncoming;
    if (!busy) shared_->incoming.insert_or_assign(state->key, state);
  }
  Reply reply(std::move(state));
  if (busy) {
    reply.Send(base::Fail(NewRPCError(kServerBusy, "too many requests in flight")));
    return;
  }
  try {
    handler_->Request(method, std::move(params), reply);
  } catch (const json::exception& e) {
    reply.Send(base::Fail(NewRPCError(kInvalidParams, "Invalid params", json{{"error", e.what()}})));
  } catch (const std::exception& e) {
    reply.Send(base::Fail(e.what()));
  }
}

void Connection::cancelIncoming(const json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id == params.end()) return;
  std::shared_ptr<Reply::State> state;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (auto it = shared_->incoming.find(Dump(*id)); it != shared_->incoming.end()) state = it->second;
  }
  if (!state) return;
  state->ctx.Cancel();
  handler_->Withdrawn(Reply(std::move(state)));
}

base::Result<json> Connection::Call(const base::Context& ctx, std::string_view method, std::string_view params) {
  return Call(ctx, method, params, base::Context::Background(), nullptr);
}

base::Result<json> Connection::Call(const base::Context& ctx, std::string_view method, std::string_view params,
                                    const base::Context& cancel, const std::function<void()>& on_cancel,
                                    std::chrono::milliseconds grace) {
  auto call = std::make_shared<PendingCall>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return base::Fail(end_reason_.value_or(ErrConnClosed));
    id = ++next_id_;
    pending_.emplace(id, call);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
  };
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += std::to_string(id);
  line += R"(,"method":)";
  base::AppendJSONString(line, method);
  line += R"(,"params":)";
  line += params;
  line += "}\n";
  auto ticket = shared_->outbox->Put(ctx, std::move(line));
  if (!ticket) {
    forget();
    return base::Fail(ticket.error());
  }
  // The cancel wakes the wait below; it runs on_cancel on this thread.
  bool cancel_seen = false;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (on_cancel) {
    wake.emplace(cancel.Token(), std::function<void()>([this, call] {
                   std::lock_guard<std::mutex> lock(mu_);
                   call->answered.notify_all();
                 }));
  }
  // After the cancel the answer is awaited for the grace period only.
  std::optional<base::Clock::time_point> give_up;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto answered = [&] { return call->done || (on_cancel && !cancel_seen && cancel.Done()); };
    bool ok = give_up ? base::WaitUntil(ctx, call->answered, lock, *give_up, answered)
                      : base::Wait(ctx, call->answered, lock, answered);
    if (!ok) {
      pending_.erase(id);
      lock.unlock();
      (void)shared_->outbox->Withdraw(*ticket);
      if (give_up && !ctx.Done()) return base::Fail(ErrCancelIgnored);
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    if (call->done) return std::move(call->result);
    cancel_seen = true;
    lock.unlock();
    on_cancel();
    if (grace != std::chrono::milliseconds::max()) give_up = base::Clock::now() + grace;
    lock.lock();
  }
}

base::Status Connection::Notify(std::string_view method, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","method":)";
  base::AppendJSONString(line, method);
  line += R"(,"params":)";
  line += params;
  line += "}\n";
  return shared_->outbox->PutNow(std::move(line));
}

}  // namespace mirn::agent
