#include "internal/agent/jsonrpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/base/text.hpp"
#include "common/logging/logging.hpp"

namespace mirn::agent {

using nlohmann::json;

const base::Error ErrConnClosed = base::Error::Sentinel("agent connection closed");

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A longer line is skipped up to its end instead of buffered.
constexpr size_t kMaxLine = 64 * 1024 * 1024;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void AppendHeader(std::string& out, std::string_view method) {
  out += R"({"jsonrpc":"2.0",)";
  out += R"("method":)";
  base::AppendJSONString(out, method);
}

}  // namespace

base::Error NewRPCError(int code, std::string message, json data) {
  std::string text = message;
  if (!data.is_null()) text += ": " + Dump(data);
  return base::Error::Record(std::move(text), RPCError{code, std::move(message), std::move(data)});
}

struct Connection::PendingCall {
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu_ of the connection
  base::Result<json> result = base::Fail(ErrConnClosed);
};

Connection::Connection(int write_fd, int read_fd, Handler* handler)
    : handler_(handler),
      write_fd_(write_fd),
      read_fd_(read_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ctx_(base::Context::WithCancel(base::Context::Background())) {
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
}

Connection::~Connection() {
  Close();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::Start(std::weak_ptr<const void> owner) {
  has_owner_ = !owner.expired();
  owner_ = std::move(owner);
  reader_ = std::thread([this] { readLoop(); });
}

void Connection::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) {
    reader_.join();
  } else {
    finish();
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!has_owner_) {
    cv_.wait(lock, [&] { return live_requests_ == 0; });
    return;
  }
  if (!cv_.wait_for(lock, kCloseWait, [&] { return live_requests_ == 0; })) {
    logging::L().Warn("acp: agent requests still running at close; not waiting for them",
                      {logging::Int("requests", live_requests_)});
  }
}

bool Connection::IsDone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool Connection::WaitDone(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return base::Wait(ctx, cv_, lock, [&] { return done_; });
}

// Called once, on the reader thread (or by Close when it never started):
// fails every outstanding call and ends every incoming request's context.
void Connection::finish() {
  std::map<int64_t, std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    calls.swap(pending_);
    for (auto& [id, call] : calls) {
      call->done = true;
      call->cv.notify_all();
    }
    cv_.notify_all();
  }
  ctx_.Cancel();
}

void Connection::readLoop() {
  // Not zero-filled: an agent that writes little touches few of its pages.
  size_t cap = kReadChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t head = 0, tail = 0;
  bool skipping = false;  // inside a line longer than kMaxLine
  bool burst = false;     // lines were handled since the last Idle
  for (;;) {
    if (tail == cap) {
      if (head > 0) {
        std::memmove(buf.get(), buf.get() + head, tail - head);
        tail -= head;
        head = 0;
      } else if (cap < kMaxLine) {
        cap = std::min(cap * 2, kMaxLine);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        std::memcpy(grown.get(), buf.get(), tail);
        buf = std::move(grown);
      } else {
        logging::L().Debug("acp: skipping an overlong line from the agent");
        skipping = true;
        head = tail = 0;
      }
    }
    ssize_t n = ::read(read_fd_, buf.get() + tail, cap - tail);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (burst) {
        burst = false;
        handler_->Idle();
      }
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      continue;
    }
    if (n <= 0) break;  // end of the agent's output, or a read error
    size_t scan = tail;
    tail += static_cast<size_t>(n);
    burst = true;
    handler_->BlockRead();
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.get() + scan, '\n', tail - scan));
      if (!nl) break;
      size_t end = static_cast<size_t>(nl - buf.get());
      if (skipping) {
        skipping = false;
      } else {
        handleLine(std::string_view(buf.get() + head, end - head));
      }
      head = scan = end + 1;
    }
    if (skipping) {
      head = tail = 0;
    } else if (head == tail) {
      head = tail = 0;
    }
  }
  finish();
}

void Connection::handleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return;
  if (handler_->FastNotification(ctx_, line)) return;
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
      handler_->Notification(ctx_, name, params);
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
  it->second->cv.notify_all();
  pending_.erase(it);
}

void Connection::startRequest(json id, std::string method, json params) {
  std::shared_ptr<const void> owner = owner_.lock();
  if (has_owner_ && !owner) return;  // the owner is being destroyed
  base::Context ctx = base::Context::WithCancel(ctx_);
  std::string key = Dump(id);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    seq = ++next_seq_;
    incoming_.insert_or_assign(key, Incoming{seq, ctx});
    ++live_requests_;
  }
  std::thread([this, owner = std::move(owner), ctx, seq, key = std::move(key), method = std::move(method),
               params = std::move(params)]() mutable {
    // Everything the request holds is released before it counts as finished:
    // Close() may return, and the connection go, as soon as it does.
    {
      std::string k = std::move(key);
      serveRequest(std::move(ctx), k, std::move(method), std::move(params));
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = incoming_.find(k); it != incoming_.end() && it->second.seq == seq) incoming_.erase(it);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      --live_requests_;
      cv_.notify_all();
    }
    // Last: this may end the owner, and with it the connection.
    owner.reset();
  }).detach();
}

void Connection::serveRequest(base::Context ctx, const std::string& key, std::string method, json params) {
  {
    base::Result<json> result = base::Fail(ErrConnClosed);
    try {
      result = handler_->Request(ctx, method, params);
    } catch (const std::exception& e) {
      result = base::Fail(e.what());
    }
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += key;
    if (result) {
      line += R"(,"result":)";
      line += Dump(*result);
    } else if (const RPCError* rpc = base::As<RPCError>(result.error())) {
      json err = {{"code", rpc->Code}, {"message", rpc->Message}};
      if (!rpc->Data.is_null()) err["data"] = rpc->Data;
      line += R"(,"error":)";
      line += Dump(err);
    } else {
      json err = {
          {"code", kInternalError}, {"message", "Internal error"}, {"data", {{"error", result.error().message()}}}};
      line += R"(,"error":)";
      line += Dump(err);
    }
    line += "}\n";
    (void)writeLine(line);  // an agent that stopped reading is seen by the reader thread
  }
}

void Connection::cancelIncoming(const json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id == params.end()) return;
  std::optional<base::Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = incoming_.find(Dump(*id)); it != incoming_.end()) ctx = it->second.ctx;
  }
  if (ctx) ctx->Cancel();
}

base::Result<json> Connection::Call(const base::Context& ctx, std::string_view method, std::string_view params) {
  auto call = std::make_shared<PendingCall>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return base::Fail(ErrConnClosed);
    id = ++next_id_;
    pending_.emplace(id, call);
  }
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += std::to_string(id);
  line += ',';
  line += R"("method":)";
  base::AppendJSONString(line, method);
  line += R"(,"params":)";
  line += params;
  line += "}\n";
  if (auto st = writeLine(line); !st) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(id);
    return base::Fail(st.error());
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!base::Wait(ctx, call->cv, lock, [&] { return call->done; })) {
    pending_.erase(id);
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  return std::move(call->result);
}

base::Status Connection::Notify(std::string_view method, std::string_view params) {
  std::string line;
  AppendHeader(line, method);
  line += R"(,"params":)";
  line += params;
  line += "}\n";
  return writeLine(line);
}

base::Status Connection::writeLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  while (!line.empty()) {
    ssize_t n = ::write(write_fd_, line.data(), line.size());
    if (n >= 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return base::Fail(base::Wrap(base::ErrnoError(errno), "write to agent"));
      if (fds[1].revents & POLLIN) return base::Fail(ErrConnClosed);
      continue;
    }
    // The agent closed its input (it exited or is exiting): the same end
    // of the connection that the reader reports, worded the same way.
    if (errno == EPIPE) return base::Fail(ErrConnClosed);
    return base::Fail(base::Error::WithCause("write to agent: " + base::ErrnoError(errno).message(), ErrConnClosed));
  }
  return {};
}

}  // namespace mirn::agent
