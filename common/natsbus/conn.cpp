/*
 * Keeps one client connection to a NATS server alive and moves messages over it with a reader
 * thread, a writer thread and one delivery thread per subscription. Open shakes hands with the
 * configured servers in turn and Adopt installs the first stream that works; ReadLoop then feeds
 * incoming bytes to HandleOp, which queues messages on a SubEntry for its Deliver thread.
 * Publishers append protocol text to out_ under mu_, and whoever sets writing_ swaps it into
 * sending_ and writes it without the lock. When a read fails, the reader thread itself reconnects,
 * and epoch_ tells late writes and waiting flushes that their connection is gone. Close drains in
 * a fixed order before HardClose stops the threads.
 */
#include "common/natsbus/conn.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "common/buildinfo/buildinfo.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/nkeys.hpp"

namespace mirn::natsbus {

namespace {

using logging::L;
using Clock = std::chrono::steady_clock;

// Covers one whole handshake, from dialing to the PONG, for each server tried.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::minutes kPingInterval{2};
// Unanswered PINGs at which the next keep-alive gives the connection up. PINGs sent by Flush count
// too.
constexpr uint64_t kMaxPingsOut = 2;
// How long the writer lets publishes gather before sending them; with the
// wake-up and the write, a lone message leaves within about a millisecond.
constexpr std::chrono::microseconds kLinger{800};
// A buffer this full is sent without lingering.
constexpr size_t kBatchBytes = 64u << 10;
// Writer buffers above this capacity are given back after a burst.
constexpr size_t kKeepCapacity = 4u << 20;
// A message at least this large is written by its publisher straight from
// the caller's buffer, behind what is buffered, instead of being copied.
constexpr size_t kDirectWriteBytes = 256u << 10;
// Size of one read, not a limit on messages: the parser is fed chunk by chunk.
constexpr size_t kReadChunk = 64u << 10;
// Bounds the wait for the server to acknowledge a new subscription.
constexpr std::chrono::milliseconds kSubscribeFlushLimit{2000};
constexpr const char* kConnectionLost = "connection to the server lost";
constexpr std::string_view kPing = "PING\r\n";
constexpr std::string_view kPong = "PONG\r\n";

// Shared error values for refused calls, so the same state is reported alike by Publish,
// Subscribe, Unsubscribe and Close.
const base::Error ErrClosed = base::Error::Sentinel("connection closed");
const base::Error ErrDraining = base::Error::Sentinel("connection draining");

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Runs `f`, turning an escaping exception into an error: nothing may unwind
// out of a delivery thread.
template <typename R, typename F>
R Guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Fail(std::string("handler threw: ") + e.what());
  } catch (...) {
    return base::Fail("handler threw");
  }
}

std::string ConnectLine(const Config& cfg, const ServerAddr& addr, const ServerInfo& info, bool tls,
                        const std::optional<Credentials>& creds) {
  nlohmann::json j = {
      {"verbose", false},      {"pedantic", false}, {"tls_required", tls}, {"name", cfg.Name},
      {"lang", "cpp"},         {"version", buildinfo::Version},            {"protocol", 1},
      {"echo", true},          {"headers", true},   {"no_responders", true},
  };
  // A user name wins over a token; with neither, the URL adds no authentication fields.
  if (!addr.user.empty()) {
    j["user"] = addr.user;
    j["pass"] = addr.pass;
  } else if (!addr.token.empty()) {
    j["auth_token"] = addr.token;
  }
  // With the default handler, dump throws on invalid UTF-8, for example in the configured name.
  // Here bad bytes are replaced and the connect goes on.
  std::string line = "CONNECT " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (creds) {
    // Added by hand so that the secret parts never pass through a log-able value.
    line.pop_back();
    if (!creds->jwt.empty()) line += ",\"jwt\":" + nlohmann::json(creds->jwt).dump();
    // The server's nonce must be signed anew for each connection. Without a nonce, or if signing
    // fails, the field is left out.
    if (!info.nonce.empty()) {
      if (auto sig = SignNonce(creds->seed, info.nonce)) line += ",\"sig\":\"" + *sig + "\"";
    }
    // The bare public key is sent when there is no JWT to identify the user.
    if (creds->jwt.empty()) {
      if (auto pub = PublicUserKey(creds->seed)) line += ",\"nkey\":\"" + *pub + "\"";
    }
    line += "}";
  }
  line += "\r\n";
  return line;
}

}  // namespace

// ---- subscriptions ----

void SubEntry::Offer(const ServerOp& op) {
  // Called on the reader thread, so it drops rather than waits: a full queue loses the newest
  // message and keeps the older ones. Headers and payload both count towards the byte limit.
  const size_t size = op.headers.size() + op.payload.size();
  {
    std::unique_lock lock(mu);
    if (mode != Mode::Running) return;
    if (queue.size() >= kPendingMessagesLimit || queued_bytes + size > kPendingBytesLimit) {
      // One warning for each spell of overflow. The flag stays set until Deliver has emptied the
      // queue, so a queue hovering at the limit does not log for each lost message.
      if (!slow) {
        slow = true;
        // Logging happens without the lock, so the delivery thread can go on taking messages
        // meanwhile.
        lock.unlock();
        L().Warn("nats async error", {logging::Str("error", "slow consumer, messages dropped"),
                                      logging::Str("subject", subject), logging::Str("name", name)});
      }
      return;
    }
  }
  // Built outside the lock; only the reader thread adds to the queue.
  Incoming in;
  in.msg.Subject.assign(op.subject);
  in.msg.Data.assign(op.payload);
  if (!op.headers.empty()) in.msg.Headers = ParseHeaders(op.headers);
  in.reply.assign(op.reply);
  in.size = size;
  std::lock_guard lock(mu);
  // Checked again because the lock was free while the message was built. End may have stopped the
  // subscription and cleared the queue in that time.
  if (mode != Mode::Running) return;
  queue.push_back(std::move(in));
  queued_bytes += size;
  // The delivery thread sleeps only on an empty queue, so only the step from zero to one entry
  // needs a wake-up.
  if (queue.size() == 1) cv.notify_one();
}

// Drain refuses new messages but keeps the queued ones; Stop discards those too. Stop is final: a
// later Drain cannot undo it.
void SubEntry::End(Mode how) {
  std::lock_guard lock(mu);
  if (mode == Mode::Stop) return;
  mode = how;
  if (how == Mode::Stop) {
    queue.clear();
    queued_bytes = 0;
  }
  cv.notify_all();
}

// Returns false if the delivery thread is still busy at the deadline. It does not end the
// subscription, so End has to come first.
bool SubEntry::WaitFinished(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [this] { return finished; });
}

// Body of the delivery thread. Messages of one subscription are handled one at a time and in
// order, and the lock is released around the handler so that Offer and End can proceed while it
// runs.
void SubEntry::Deliver() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [this] { return !queue.empty() || mode != Mode::Running; });
    // After Stop the loop ends at once. After Drain it goes on until the queue is empty, because
    // the wait returns immediately in that mode.
    if (mode == Mode::Stop || queue.empty()) break;
    Incoming in = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= in.size;
    if (queue.empty()) slow = false;
    lock.unlock();
    if (handler) {
      base::Status r = Guarded<base::Status>([&] { return handler(ctx, in.msg); });
      if (!r) L().Warn("core handler error", {logging::Err(r.error()), logging::Str("subject", in.msg.Subject)});
    } else {
      base::Result<std::string> r = Guarded<base::Result<std::string>>([&] { return reply_handler(ctx, in.msg); });
      if (!r) {
        L().Warn("core reply handler error", {logging::Err(r.error()), logging::Str("subject", in.msg.Subject)});
      } else if (!in.reply.empty()) {
        // The thread is detached and may outlive the connection, so it holds only a weak reference
        // and takes a strong one for the length of the reply.
        std::shared_ptr<Conn> c = conn.lock();
        base::Status sent = c ? c->Publish(in.reply, *r, nullptr) : base::Status(base::Fail(ErrClosed));
        if (!sent) {
          L().Warn("core reply failed", {logging::Err(sent.error()), logging::Str("subject", in.msg.Subject)});
        } else {
          // Skips the linger, since somebody is waiting for this reply.
          c->FlushSoon();
        }
      }
    }
    lock.lock();
  }
  finished = true;
  cv.notify_all();
}

// ---- connecting ----

Conn::Conn(const Config& cfg) : cfg_(cfg), life_(base::Context::WithCancel(base::Context::Background())) {}

// Tries each server once, in list order, and returns the first connection that works. If none
// does, the caller gets the error of the last one tried. That relies on a parsed list having at
// least one entry.
base::Result<std::shared_ptr<Conn>> Conn::Open(const Config& cfg) {
  auto servers = ParseServerList(cfg.URL);
  if (!servers) return base::Fail(servers.error());
  // Read once here so that a missing or unreadable file fails the connect.
  if (!cfg.Credentials.empty()) {
    if (auto creds = ReadCredentials(cfg.Credentials); !creds) return base::Fail(creds.error());
  }
  std::shared_ptr<Conn> c(new Conn(cfg));
  for (ServerAddr& a : *servers) c->pool_.push_back(PoolEntry{std::move(a)});
  std::optional<base::Error> last;
  for (size_t i = 0; i < c->pool_.size(); ++i) {
    c->pool_[i].last_attempt = Clock::now();
    auto hs = c->Connect(c->pool_[i].addr);
    if (!hs) {
      last = hs.error();
      continue;
    }
    {
      // Both threads use what Adopt installs as soon as they run, so they are started after it.
      std::lock_guard lock(c->mu_);
      c->Adopt(*hs, i);
    }
    c->read_buf_.resize(kReadChunk);
    // The threads get a plain pointer. A shared one would keep the object alive for as long as
    // they run, and its destructor could not be what ends them.
    c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
    c->writer_ = std::thread([p = c.get()] { p->WriteLoop(); });
    return c;
  }
  return base::Fail(*last);
}

// Destroying a std::thread that is still joinable terminates the process, so a connection that was
// not closed is closed here.
Conn::~Conn() {
  if (reader_.joinable() || writer_.joinable()) Close();
}

// Performs one handshake for Open or Reconnect: read INFO, switch to TLS if needed, send CONNECT
// with a PING, and wait for the PONG. It runs without mu_ and leaves the live state alone except
// for the parser; Adopt does the rest.
base::Result<Conn::Handshake> Conn::Connect(const ServerAddr& addr) {
  base::Context ctx = base::Context::WithTimeout(life_, kConnectTimeout);
  auto dialed = net::Dial(ctx, addr.host, addr.port);
  if (!dialed) return base::Fail(dialed.error());
  Handshake hs;
  hs.stream = std::move(*dialed);
  // A fresh parser, so that half a message left from the lost connection is not joined to the new
  // stream.
  parser_ = Parser();

  bool got_info = false, got_pong = false;
  std::optional<base::Error> refused;
  auto sink = [&](const ServerOp& op) {
    switch (op.kind) {
      case ServerOp::Kind::Info:
        if (auto info = ParseInfo(op.text)) {
          hs.info = std::move(*info);
          got_info = true;
        } else {
          refused = info.error();
        }
        break;
      case ServerOp::Kind::Pong:
        got_pong = true;
        break;
      case ServerOp::Kind::Ping:
        // Only noted here; Adopt puts the PONG in front of everything else it sends.
        hs.ping_pending = true;
        break;
      case ServerOp::Kind::Err:
        refused = base::Error(Lower(op.text));
        break;
      default:
        break;
    }
  };
  // Reads until `done` holds, the server refuses, or the stream fails.
  char buf[4096];
  // Takes the flag by reference because the sink sets it while the loop runs.
  auto read_until = [&](const bool& done) -> base::Status {
    while (!done) {
      if (refused) return base::Fail(*refused);
      auto n = hs.stream->Read(ctx, buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("connection closed by the server");
      if (auto st = parser_.Feed(std::string_view(buf, *n), sink); !st) return st;
    }
    // The refusal and the awaited line can arrive in the same read, which ends the loop before its
    // own check runs again.
    if (refused) return base::Fail(*refused);
    return {};
  };
  if (auto st = read_until(got_info); !st) return base::Fail(st.error());
  const bool tls = addr.tls || hs.info.tls_required;
  if (tls) {
    if (auto st = hs.stream->StartTLS(ctx, addr.host); !st) return base::Fail(st.error());
  }
  std::optional<Credentials> creds;
  if (!cfg_.Credentials.empty()) {
    // Read again for each handshake, so a credentials file replaced while the program runs takes
    // effect at the next reconnect.
    auto c = ReadCredentials(cfg_.Credentials);
    if (!c) return base::Fail(c.error());
    creds = std::move(*c);
  }
  std::string hello = ConnectLine(cfg_, addr, hs.info, tls, creds);
  // The PING goes out together with CONNECT. Its PONG is the sign that the server accepted the
  // login; a refusal arrives as an error line instead.
  hello += kPing;
  auto wrote = hs.stream->Write(ctx, hello);
  std::fill(hello.begin(), hello.end(), '\0');
  if (!wrote) return base::Fail(wrote.error());
  if (auto st = read_until(got_pong); !st) return base::Fail(st.error());
  return hs;
}

void Conn::LearnServers(const std::vector<std::string>& urls) {
  // Servers of the same cluster take the scheme and the user information of
  // the configured URL.
  auto first = ParseServerList(cfg_.URL);
  // Adds servers announced in INFO to the pool and removes none. After Open has started the
  // threads, pool_ is touched only by the reader thread, which is why HandleOp can call this
  // without mu_.
  if (!first) return;
  const ServerAddr& like = first->front();
  for (const std::string& u : urls) {
    auto a = ParseServerURL(u);
    if (!a) continue;
    // Host and port identify a server, so one that is already configured keeps its own user
    // information.
    bool known = std::any_of(pool_.begin(), pool_.end(), [&](const PoolEntry& e) {
      return e.addr.host == a->host && e.addr.port == a->port;
    });
    if (known) continue;
    a->tls = like.tls;
    a->user = like.user;
    a->pass = like.pass;
    a->token = like.token;
    a->implicit = true;
    pool_.push_back(PoolEntry{std::move(*a)});
  }
}

// Makes a finished handshake the live connection. The caller holds mu_, and no other thread may be
// using the parser or the pool.
void Conn::Adopt(Handshake& hs, size_t server) {
  current_ = server;
  pool_[server].attempts = 0;
  LearnServers(hs.info.connect_urls);
  max_payload_ = hs.info.max_payload;
  url_ = pool_[server].addr.URL();
  stream_ = std::move(hs.stream);
  ++epoch_;
  // PONGs are matched to PINGs by count, so both counters restart with the connection. A Flush
  // still waiting from before is released by the changed epoch, not by these numbers.
  pings_sent_ = pongs_received_ = 0;
  next_ping_ = Clock::now() + kPingInterval;
  broken_.reset();
  server_error_.reset();
  // The subscriptions first, then what was published meanwhile.
  std::string prefix;
  if (hs.ping_pending) prefix += kPong;
  // The subscription ids stay the same across connections, so HandleOp finds the entries as
  // before.
  for (const auto& [sid, sub] : subs_) prefix += "SUB " + sub->subject + " " + std::to_string(sid) + "\r\n";
  // Inserted in front of the held publishes, so a held message on one of our own subjects finds
  // its subscription in place.
  if (!prefix.empty()) out_.insert(0, prefix);
  state_ = State::Connected;
  if (!out_.empty()) {
    kick_ = true;
    writer_cv_.notify_one();
  }
}

// ---- reading ----

void Conn::ReadLoop() {
  // Each round serves one connection: read until it fails, record the loss, then reconnect on this
  // same thread.
  for (;;) {
    std::shared_ptr<net::Stream> stream;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Closed) return;
      stream = stream_;
    }
    base::Error err = ReadUntilError(stream);
    std::string cause;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Closed) return;
      // A write failure or a missed keep-alive interrupts the stream, and the read then reports
      // just the interruption. The stored cause names what really went wrong.
      cause = broken_ ? broken_->message() : err.message();
      // From here on a waiting Flush fails, and a write error from the old stream no longer counts
      // against the next one.
      ++epoch_;
      closing = close_started_;
      state_ = closing ? State::Closed : State::Reconnecting;
      // A write still waiting on the lost connection (a peer that vanished
      // without a reset) must not hold up the writer past the reconnect.
      stream->Interrupt();
      pong_cv_.notify_all();
      room_cv_.notify_all();
      writer_cv_.notify_all();
    }
    L().Warn("nats disconnected", {logging::Str("error", cause), logging::Str("name", cfg_.Name)});
    if (closing) return;  // the drain ends with this connection
    if (!Reconnect()) {
      {
        std::lock_guard lock(mu_);
        // HardClose may have closed the connection while Reconnect was running; then the state and
        // the wake-ups are already done.
        if (state_ != State::Closed) {
          state_ = State::Closed;
          stop_writer_ = true;
          writer_cv_.notify_all();
          pong_cv_.notify_all();
          room_cv_.notify_all();
        }
      }
      LogClosed();
      return;
    }
  }
}

// Runs until the connection is lost and returns why. Cancelling life_ or interrupting the stream
// ends it through a failed read.
base::Error Conn::ReadUntilError(const std::shared_ptr<net::Stream>& stream) {
  const Parser::Sink sink = [this](const ServerOp& op) { HandleOp(op); };
  for (;;) {
    auto n = stream->Read(life_, read_buf_.data(), read_buf_.size());
    if (!n) return n.error();
    if (*n == 0) return base::Error(kConnectionLost);
    if (auto st = parser_.Feed(std::string_view(read_buf_.data(), *n), sink); !st) return st.error();
    // Looked at after the whole chunk was parsed, so messages that came in the same read are still
    // queued.
    if (server_error_) return *server_error_;
  }
}

void Conn::HandleOp(const ServerOp& op) {
  switch (op.kind) {
    case ServerOp::Kind::Msg: {
      std::shared_ptr<SubEntry> sub;
      {
        // The lock covers just the lookup, so copying a message does not hold up publishers. The
        // shared pointer keeps the entry alive if Unsubscribe removes it meanwhile, and a message
        // for an id already removed is ignored.
        std::lock_guard lock(mu_);
        if (auto it = subs_.find(op.sid); it != subs_.end()) sub = it->second;
      }
      if (sub) sub->Offer(op);
      break;
    }
    case ServerOp::Kind::Ping: {
      std::lock_guard lock(mu_);
      out_.append(kPong);
      kick_ = true;
      writer_cv_.notify_one();
      break;
    }
    case ServerOp::Kind::Pong: {
      std::lock_guard lock(mu_);
      ++pongs_received_;
      pong_cv_.notify_all();
      break;
    }
    case ServerOp::Kind::Info: {
      if (auto info = ParseInfo(op.text)) {
        LearnServers(info->connect_urls);
        std::lock_guard lock(mu_);
        max_payload_ = info->max_payload;
      }
      break;
    }
    case ServerOp::Kind::Err: {
      std::string text = Lower(op.text);
      // A permissions violation concerns one subject and is only logged. Other errors end the
      // connection through ReadUntilError.
      if (text.find("permissions violation") != std::string::npos) {
        L().Warn("nats async error",
                 {logging::Str("error", text), logging::Str("subject", ""), logging::Str("name", cfg_.Name)});
      } else {
        server_error_ = base::Error(text);
      }
      break;
    }
    case ServerOp::Kind::Ok:
      break;
  }
}

bool Conn::Reconnect() {
  // The lost server goes to the end of the pool.
  if (current_ < pool_.size()) {
    PoolEntry lost = std::move(pool_[current_]);
    pool_.erase(pool_.begin() + std::ptrdiff_t(current_));
    pool_.push_back(std::move(lost));
  }
  std::minstd_rand jitter_rng(std::random_device{}());
  // A tenth of the wait, at most 100 ms: a wait of 2000 ms gives 0 to 100 ms extra, one of 50 ms
  // gives 0 to 5.
  const auto jitter_max = std::min<std::chrono::milliseconds>(cfg_.ReconnectWait / 10, std::chrono::milliseconds(100));
  size_t i = 0;
  while (!life_.Done()) {
    if (pool_.empty()) return false;
    if (i >= pool_.size()) i = 0;
    PoolEntry& e = pool_[i];
    // The limit counts per server. With a limit of 2, a server is tried twice and then leaves the
    // pool; an empty pool ends the reconnecting. A negative limit means no end.
    if (cfg_.MaxReconnects >= 0 && e.attempts >= cfg_.MaxReconnects) {
      pool_.erase(pool_.begin() + std::ptrdiff_t(i));
      continue;
    }
    // Measured from the last attempt on this server, so one that has not been tried for a while is
    // due at once.
    auto due = e.last_attempt + cfg_.ReconnectWait;
    if (jitter_max.count() > 0) due += std::chrono::milliseconds(jitter_rng() % uint64_t(jitter_max.count() + 1));
    if (Clock::now() < due && !base::Sleep(life_, due - Clock::now())) return false;
    e.last_attempt = Clock::now();
    ++e.attempts;
    // Runs without mu_, so publishers can go on filling the reconnect buffer meanwhile.
    auto hs = Connect(e.addr);
    if (!hs) {
      ++i;
      continue;
    }
    std::string url;
    {
      std::lock_guard lock(mu_);
      // HardClose may have run during the handshake. The new stream is then given up instead of
      // reviving a closed connection.
      if (state_ != State::Reconnecting) return false;
      Adopt(*hs, i);
      url = url_;
    }
    L().Info("nats reconnected", {logging::Str("name", cfg_.Name), logging::Str("url", url)});
    return true;
  }
  return false;
}

// ---- writing ----

void Conn::NudgeLocked() {
  if (writing_) return;  // the writer looks at the buffer again when done
  // The first publish after a write wakes the writer, which then lingers. Later ones stay silent
  // until the buffer reaches 64 KiB, so a burst costs few wake-ups.
  if (!flush_pending_) {
    flush_pending_ = true;
    writer_cv_.notify_one();
  } else if (!kick_ && out_.size() >= kBatchBytes) {
    kick_ = true;
    writer_cv_.notify_one();
  }
}

// Keeps the first cause and interrupts the stream. The state is left for the reader thread, whose
// read fails and which alone starts a reconnect.
void Conn::BreakLocked(const base::Error& cause) {
  if (!broken_) broken_ = cause;
  if (stream_) stream_->Interrupt();
}

void Conn::KeepAliveLocked() {
  // Moved on before the state check. Left in the past, it would make the writer's wait return at
  // once, again and again, while reconnecting.
  next_ping_ = Clock::now() + kPingInterval;
  if (state_ != State::Connected) return;
  // With five PINGs sent and three PONGs received, two are open and the connection counts as
  // stale.
  if (pings_sent_ >= pongs_received_ + kMaxPingsOut) {
    BreakLocked(base::Error("stale connection"));
    return;
  }
  out_.append(kPing);
  ++pings_sent_;
  kick_ = true;
}

void Conn::WriteLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Sleeps until there is something to send or the next keep-alive is due, so an idle connection
    // needs no extra timer thread.
    writer_cv_.wait_until(lock, next_ping_, [this] {
      return stop_writer_ || (!writing_ && Writable() && (flush_pending_ || kick_) && !out_.empty());
    });
    if (stop_writer_) return;
    if (Clock::now() >= next_ping_) KeepAliveLocked();
    // A publisher writing a large message itself holds the stream.
    if (writing_ || !Writable() || out_.empty()) {
      continue;
    }
    if (!kick_ && out_.size() < kBatchBytes) {
      // Let a burst of publishes gather into one write.
      writer_cv_.wait_for(lock, kLinger, [this] {
        return stop_writer_ || kick_ || out_.size() >= kBatchBytes || !Writable();
      });
      if (stop_writer_) return;
      // A publisher may have started a direct write during the linger, when the lock was free; the
      // stream and sending_ are then taken.
      if (writing_ || !Writable()) continue;
    }
    auto [stream, epoch] = BeginWriteLocked();
    lock.unlock();
    base::Status st = stream->Write(life_, sending_);
    FinishWrite(lock, st, epoch);
  }
}

// Takes the stream for one write; needs mu_ held and writing_ false. The swap hands publishers an
// empty buffer that keeps its earlier capacity. The returned pointer keeps the stream alive across
// a reconnect, and FinishWrite has to follow.
std::pair<std::shared_ptr<net::Stream>, uint64_t> Conn::BeginWriteLocked() {
  flush_pending_ = kick_ = false;
  sending_.swap(out_);
  writing_ = true;
  return {stream_, epoch_};
}

int64_t Conn::MaxPayload() {
  std::lock_guard lock(mu_);
  return max_payload_;
}

void Conn::FlushSoon() {
  std::lock_guard lock(mu_);
  if (out_.empty() || !Writable() || kick_) return;
  kick_ = true;
  // While a write is running no wake-up is needed: FinishWrite sees the filled buffer and wakes
  // the writer itself.
  if (!writing_) writer_cv_.notify_one();
}

base::Status Conn::Flush(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!Writable()) return base::Fail(state_ == State::Closed ? ErrClosed : base::Error("not connected"));
  out_.append(kPing);
  // The PONG with this number proves that the server has processed what was buffered before the
  // PING. If four were sent earlier, this call waits for the fifth.
  const uint64_t mine = ++pings_sent_;
  const uint64_t epoch = epoch_;
  kick_ = true;
  if (!writing_) writer_cv_.notify_one();
  bool done = pong_cv_.wait_until(lock, deadline, [&] {
    return pongs_received_ >= mine || epoch_ != epoch || state_ == State::Closed;
  });
  if (!done) return base::Fail("flush timeout");
  // A new connection restarts the counters and could satisfy the wait by chance, so the epoch
  // decides whether it succeeded.
  if (epoch_ != epoch || state_ == State::Closed) return base::Fail(kConnectionLost);
  return {};
}

// ---- publishing ----

namespace {

// Header text that would end the header line or block early.
base::Status CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || BadHeaderText(name) || name.find(':') != std::string_view::npos) {
    return base::Fail("invalid header name");
  }
  if (BadHeaderText(value)) return base::Fail("invalid header value");
  return {};
}

}  // namespace

base::Result<bool> Conn::AdmitLocked(std::unique_lock<std::mutex>& lock, size_t content_size, size_t wire_size,
                                     size_t payload_size) {
  // Decides under mu_ how a publish may go on: true means the caller writes the payload itself,
  // false means it is copied into out_. Each wait releases the lock, so the loop starts over and
  // looks at the state afresh.
  for (;;) {
    switch (state_) {
      case State::Closed:
        return base::Fail(ErrClosed);
      case State::Draining:
        // Handlers may still publish during the first part of a drain; Close sets this flag before
        // its last flush.
        if (refuse_publishes_) return base::Fail(ErrDraining);
        [[fallthrough]];
      case State::Connected:
        if (int64_t(content_size) > max_payload_) return base::Fail("maximum payload exceeded");
        // The limit is tested before the message is added, so the buffer can pass it by one
        // message for a publisher admitted just below it.
        if (out_.size() >= kMaxPendingOutput) {
          // Back-pressure: wait until the writer has made room.
          room_cv_.wait(lock, [this] { return out_.size() < kMaxPendingOutput || !Writable(); });
          continue;
        }
        if (state_ != State::Connected || payload_size < kDirectWriteBytes) return false;
        if (writing_) {
          // The publisher writes a large message itself once the writer's
          // turn has ended, so it still follows everything published before.
          room_cv_.wait(lock, [this] { return !writing_ || state_ != State::Connected; });
          continue;
        }
        return true;
      case State::Reconnecting:
        if (int64_t(content_size) > max_payload_) return base::Fail("maximum payload exceeded");
        // With no connection nothing drains the buffer, so a full one is an error here instead of
        // a wait.
        if (out_.size() + wire_size > size_t(kReconnectBufferBytes)) {
          return base::Fail("reconnect buffer full");
        }
        return false;
    }
  }
}

base::Status Conn::Publish(std::string_view subject, std::string_view payload, const Headers* headers) {
  // Subject and headers are checked before the lock is taken and before anything is appended, so a
  // refused publish leaves no partial text in out_.
  if (!ValidPublishSubject(subject)) return base::Fail("invalid subject");
  const bool with_headers = headers != nullptr && !headers->empty();
  size_t hdr = 0;
  if (with_headers) {
    for (const auto& [name, values] : *headers) {
      // Checks the name even when it has no values, which the inner loop would pass over.
      if (auto st = CheckHeader(name, ""); !st) return st;
      for (const std::string& v : values) {
        if (auto st = CheckHeader(name, v); !st) return st;
      }
    }
    hdr = HeaderBlockSize(*headers);
  }
  std::unique_lock lock(mu_);
  // The first size, headers plus payload, is held against the server's maximum. The second adds
  // the subject and 32 bytes for the rest of the frame, and counts towards the reconnect buffer.
  // The lock is held from here until the payload is placed, so no other message can land between
  // head and body.
  auto direct = AdmitLocked(lock, hdr + payload.size(), subject.size() + hdr + payload.size() + 32, payload.size());
  if (!direct) return base::Fail(direct.error());
  if (with_headers) {
    AppendHpubHead(out_, subject, *headers, payload.size());
  } else {
    AppendPubHead(out_, subject, payload.size());
  }
  SendLocked(lock, payload, *direct);
  return {};
}

base::Status Conn::Publish1(std::string_view subject, std::string_view name, std::string_view value,
                            std::string_view payload) {
  // The form of Publish for a single header; it follows the same steps without needing a Headers
  // object.
  if (!ValidPublishSubject(subject)) return base::Fail("invalid subject");
  if (auto st = CheckHeader(name, value); !st) return st;
  const size_t hdr = HeaderBlockSize1(name, value);
  std::unique_lock lock(mu_);
  auto direct = AdmitLocked(lock, hdr + payload.size(), subject.size() + hdr + payload.size() + 32, payload.size());
  if (!direct) return base::Fail(direct.error());
  AppendHpub1Head(out_, subject, name, value, payload.size());
  SendLocked(lock, payload, *direct);
  return {};
}

void Conn::SendLocked(std::unique_lock<std::mutex>& lock, std::string_view payload, bool direct) {
  if (!direct) {
    AppendPayload(out_, payload);
    NudgeLocked();
    return;
  }
  // The message head is already at the end of out_, so the swap puts it last in sending_, directly
  // before the payload. The caller's payload must stay valid until the write returns.
  auto [stream, epoch] = BeginWriteLocked();
  lock.unlock();
  base::Status st = stream->WriteAll(life_, {sending_, payload, std::string_view("\r\n")});
  FinishWrite(lock, st, epoch);
}

void Conn::FinishWrite(std::unique_lock<std::mutex>& lock, const base::Status& st, uint64_t epoch) {
  // Entered without the lock and left with it held. Clearing first is fine because writing_ is
  // still true, which keeps other threads away from sending_.
  sending_.clear();
  // clear keeps the memory; swapping with an empty string releases it.
  if (sending_.capacity() > kKeepCapacity) std::string().swap(sending_);
  lock.lock();
  writing_ = false;
  // Wakes both kinds of waiting publisher: those held back by a full buffer and those waiting for
  // their turn to write directly.
  room_cv_.notify_all();
  // A write that failed on an earlier connection must not break the one that has replaced it.
  if (!st && epoch == epoch_ && Writable()) BreakLocked(st.error());
  // Whatever arrived during the write goes out next, without lingering:
  // the publishers are busy, and the write took long enough to gather it.
  if (!out_.empty()) {
    kick_ = true;
    writer_cv_.notify_one();
  }
  if (out_.capacity() > kKeepCapacity && out_.size() < kKeepCapacity / 4) out_.shrink_to_fit();
}

// ---- subscribing ----

base::Result<std::shared_ptr<SubEntry>> Conn::Subscribe(const base::Context& ctx, const std::string& subject,
                                                        Handler h, ReplyHandler rh) {
  if (!ValidSubscribeSubject(subject)) return base::Fail("invalid subject");
  auto sub = std::make_shared<SubEntry>();
  sub->subject = subject;
  sub->ctx = ctx;
  sub->handler = std::move(h);
  sub->reply_handler = std::move(rh);
  sub->name = cfg_.Name;
  // Weak, because subs_ already owns the entry; a strong reference back would form a cycle.
  sub->conn = weak_from_this();
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed || close_started_) return base::Fail(ErrClosed);
    sub->sid = ++next_sid_;
    // The entry and its SUB line are added under one lock. If the connection is lost afterwards,
    // Adopt finds the entry and sends it again.
    subs_[sub->sid] = sub;
    if (state_ == State::Connected) {
      out_ += "SUB " + subject + " " + std::to_string(sub->sid) + "\r\n";
      connected = true;
    }
  }
  // The thread shares ownership of the entry, so it can finish a running handler after the caller
  // and the connection have let go of it.
  std::thread([sub] { sub->Deliver(); }).detach();
  // Make sure the server has the subscription before returning, so that
  // what is sent to the subject from now on reaches it. While reconnecting
  // the subscription goes out with the reconnect instead.
  if (connected) (void)Flush(Clock::now() + kSubscribeFlushLimit);
  return sub;
}

// Stops delivery even when the connection is closed. Queued messages are dropped, while a handler
// already running is not waited for. A second call finds no entry and sends nothing more.
base::Status Conn::Unsubscribe(const std::shared_ptr<SubEntry>& sub) {
  base::Status result;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed) {
      result = base::Fail(ErrClosed);
    } else if (subs_.erase(sub->sid) > 0 && Writable()) {
      out_ += "UNSUB " + std::to_string(sub->sid) + "\r\n";
      NudgeLocked();
    }
  }
  sub->End(SubEntry::Mode::Stop);
  return result;
}

// ---- closing ----

void Conn::Close() {
  std::string refused;
  {
    std::lock_guard lock(mu_);
    // Only the first caller drains. Another one returns at once, possibly before the drain has
    // finished.
    if (close_started_) return;
    close_started_ = true;
    if (state_ == State::Connected) {
      state_ = State::Draining;
    } else {
      refused = state_ == State::Closed ? ErrClosed.message() : "connection reconnecting";
    }
  }
  if (!refused.empty()) {
    L().Warn("nats drain failed; closing hard", {logging::Str("error", refused)});
    HardClose();
    return;
  }
  // One deadline for all the steps below, so a slow handler shortens what is left for the last
  // flush.
  const auto deadline = Clock::now() + kDrainTimeout;
  // Stop taking messages: after the PONG, whatever the server sent before
  // the UNSUBs is in the subscriptions' queues.
  std::vector<std::shared_ptr<SubEntry>> subs;
  {
    std::lock_guard lock(mu_);
    // The entries stay in subs_, so messages already on their way still find their queue until the
    // PONG arrives.
    for (const auto& [sid, sub] : subs_) {
      out_ += "UNSUB " + std::to_string(sid) + "\r\n";
      subs.push_back(sub);
    }
  }
  (void)Flush(deadline);
  // Let every handler finish what was received.
  for (const auto& sub : subs) sub->End(SubEntry::Mode::Drain);
  // Waiting starts after each entry was told to drain, so the handlers finish side by side and not
  // one after another.
  for (const auto& sub : subs) (void)sub->WaitFinished(deadline);
  // Then the last publishes.
  {
    // Set before the last flush, so that no publish can slip in behind its PING and be lost when
    // the connection closes.
    std::lock_guard lock(mu_);
    refuse_publishes_ = true;
  }
  (void)Flush(deadline);
  HardClose();
}

void Conn::HardClose() {
  bool was_live = false;
  std::vector<std::shared_ptr<SubEntry>> subs;
  {
    std::lock_guard lock(mu_);
    // Taken before the state changes. If the connection was already lost, ReadLoop has logged the
    // disconnect.
    was_live = Writable();
    state_ = State::Closed;
    close_started_ = true;
    stop_writer_ = true;
    if (stream_) stream_->Interrupt();
    for (const auto& [sid, sub] : subs_) subs.push_back(sub);
    subs_.clear();
    writer_cv_.notify_all();
    pong_cv_.notify_all();
    room_cv_.notify_all();
  }
  // Ends a dial, a read, a write or the sleep between attempts, so that the joins below do not
  // have to wait for them.
  life_.Cancel();
  // A thread cannot join itself, so the check matters if this runs on one of the two threads.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  // Done after the joins and without mu_: the reader is gone, and threads still draining past the
  // deadline stop after their current handler.
  for (const auto& sub : subs) sub->End(SubEntry::Mode::Stop);
  if (was_live) L().Warn("nats disconnected", {logging::Str("name", cfg_.Name)});
  LogClosed();
}

void Conn::LogClosed() {
  // Both the reader giving up and HardClose end here; the exchange lets just the first of them
  // log.
  if (closed_logged_.exchange(true)) return;
  L().Info("nats connection closed", {logging::Str("name", cfg_.Name)});
}

}  // namespace mirn::natsbus
