#include "common/natsbus/natsbus.hpp"

#include <nats/nats.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/options.hpp"
#include "common/natsbus/urls.hpp"

namespace mirn::natsbus {

// What the connection callbacks need; lives as long as the connection may
// still call back.
// Owned by the Bus and by the connection's callbacks together: the closed
// callback is the client's last, and whichever of the two lets go last
// frees it, so a callback that comes after the Bus is gone still finds it.
struct ConnEvents {
  std::atomic<int> owners{2};
  static void Release(ConnEvents* ev) {
    if (ev != nullptr && ev->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ev;
  }

  std::string name;
  // Per subscription (by its id, never reused on one connection): how many
  // dropped messages the last slow-consumer line counted.
  std::mutex drops_mu;
  std::map<int64_t, int64_t> drops_reported;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<bool> closing{false};  // Close has begun
  // Since when the connection is down; 0 while it is up.
  std::atomic<int64_t> down_since{0};
  std::function<void(const base::Error&)> on_lost;

  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Waits until the closed callback has run or `limit` has passed.
  bool WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return closed; });
  }
};

// The thread behind Bus::FlushSoon. `wanted` is set by FlushSoon and taken
// by the thread, so a burst of requests costs one wake-up and one flush.
struct IdleFlusher {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> wanted{false};
  bool stop = false;
  std::thread thread;

  void Run(natsConnection* nc) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stop || wanted.load(std::memory_order_relaxed); });
        if (stop) return;
      }
      wanted.store(false);
      // The PING goes out with the buffered publishes; waiting for its PONG
      // here keeps to one flush in flight however often FlushSoon is called.
      const auto started = std::chrono::steady_clock::now();
      (void)natsConnection_FlushTimeout(nc, kFlushLimit.count());
      // While an agent floods, its stream pauses many thousand times a
      // second; a flush for each contends with the publishers for the
      // client's lock (measured: 7.0 against 4.1–4.7 µs of CPU per update).
      // Requests made within kMinGap of the start of the last flush wait
      // for its end and fold into one; a full buffer is written by the
      // client at once anyway.
      std::this_thread::sleep_until(started + kMinGap);
    }
  }
  void Request() {
    if (wanted.exchange(true)) return;
    std::lock_guard lock(mu);
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
    if (thread.joinable()) thread.join();
  }

  // Bounds one flush's wait for the server's answer.
  static constexpr std::chrono::milliseconds kFlushLimit{1000};
  // The shortest time from the start of one flush to the start of the next.
  static constexpr std::chrono::microseconds kMinGap{250};
};

namespace {

using logging::L;

constexpr std::chrono::milliseconds kDefaultReconnectWait{2000};
constexpr std::chrono::milliseconds kDefaultPingInterval{20000};
constexpr int kDefaultMaxPingsOut = 2;
constexpr std::chrono::milliseconds kDefaultWriteDeadline{5000};
constexpr const char* kConnectionLost = "connection to the server lost";
// Extra time, beyond the drain time-out, for the client to finish closing.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// The server the client is connected to, for log lines.
std::string ConnectedURL(natsConnection* nc) {
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
  return Redact(url);
}

// The client keeps no error for a connection it lost and is re-establishing
// (it reports one only when it gives up); such a loss is named here. The
// disconnect that ends our own Close is expected and logged at debug level.
void OnDisconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  int64_t up = 0;
  ev->down_since.compare_exchange_strong(up, ConnEvents::Now());
  if (ev->closing) {
    L().Debug("nats disconnected", {logging::Str("name", ev->name)});
    return;
  }
  const char* text = nullptr;
  std::string cause = kConnectionLost;
  if (natsConnection_GetLastError(nc, &text) != NATS_OK && text != nullptr && *text != '\0') cause = Redact(text);
  L().Warn("nats disconnected", {logging::Str("error", cause), logging::Str("name", ev->name)});
}

void OnReconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  ev->down_since = 0;
  L().Info("nats reconnected", {logging::Str("name", ev->name), logging::Str("url", ConnectedURL(nc))});
}

void OnClosed(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  int64_t up = 0;
  ev->down_since.compare_exchange_strong(up, ConnEvents::Now());
  L().Info("nats connection closed", {logging::Str("name", ev->name)});
  if (!ev->closing && ev->on_lost) {
    // The client gave up on the connection (a refused reconnect, say).
    const char* text = nullptr;
    std::string cause = "nats connection closed";
    if (natsConnection_GetLastError(nc, &text) != NATS_OK && text != nullptr && *text != '\0') {
      cause += ": " + Redact(text);
    }
    ev->on_lost(base::Error(cause));
  }
  {
    std::lock_guard lock(ev->mu);
    ev->closed = true;
    ev->cv.notify_all();
  }
  ConnEvents::Release(ev);  // no callback comes after this one
}

// The server is about to go away: it closes its clients one after another
// over its lame-duck period, and the client then reconnects to another
// server of the pool.
void OnLameDuck(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  L().Warn("nats server entering lame duck mode",
           {logging::Str("name", ev->name), logging::Str("url", ConnectedURL(nc))});
}

// The client drops what a subscription's handler cannot keep up with and
// says so each time its queue overflows again. The line counts what was
// dropped since the last line, so drops that came after one notice are
// counted by the next; a notice that finds nothing new (notices arrive
// late, after a later one was already counted) writes no line.
void ReportDrops(ConnEvents* ev, natsSubscription* sub) {
  int64_t total = 0;
  (void)natsSubscription_GetDropped(sub, &total);
  int64_t since = total;
  {
    std::lock_guard lock(ev->drops_mu);
    int64_t& reported = ev->drops_reported[natsSubscription_GetID(sub)];
    if (total <= reported) return;
    since = total - reported;
    reported = total;
  }
  const char* subject = natsSubscription_GetSubject(sub);
  L().Warn("nats slow consumer: inbound messages dropped",
           {logging::Str("subject", subject != nullptr ? subject : ""), logging::Int("dropped", since),
            logging::Int("dropped_total", total), logging::Str("name", ev->name)});
}

// Problems the client finds outside any call of ours, such as messages
// dropped for a subscription whose handler falls behind.
void OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  if (err == NATS_SLOW_CONSUMER && sub != nullptr) {
    ReportDrops(ev, sub);
    return;
  }
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  L().Warn("nats async error",
           {logging::Str("error", natsStatus_GetText(err)), logging::Str("subject", subject != nullptr ? subject : ""),
            logging::Str("name", ev->name)});
}

// The client puts where it noticed an error in front of its text, at each
// level it passed: "(conn.c:2088): Invalid protocol: (util.c:1157): ...".
// Those places mean nothing to a user and are left out.
std::string WithoutSourcePlaces(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i + 1;
    if (text[i] == '(') {
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      const bool place = j > i + 1 && text.substr(j).starts_with(".c:");
      size_t k = j + 3;
      while (place && k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
      if (place && k > j + 3 && text.substr(k).starts_with("): ")) {
        i = k + 3;
        continue;
      }
      j = i + 1;
    }
    out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

#define MIRN_NATS_TRY(call)                                \
  do {                                                     \
    natsStatus s_ = (call);                                \
    if (s_ != NATS_OK) return base::Fail(StatusError(s_)); \
  } while (0)

base::Result<OptionsPtr> BuildOptions(const Config& cfg, ConnEvents* ev) {
  auto opts = ClientOptions(cfg);
  if (!opts) return base::Fail(opts.error());
  natsOptions* raw = opts->get();
  MIRN_NATS_TRY(natsOptions_SetReconnectWait(raw, cfg.ReconnectWait.count()));
  MIRN_NATS_TRY(natsOptions_SetMaxReconnect(raw, cfg.MaxReconnects));
  MIRN_NATS_TRY(natsOptions_SetPingInterval(raw, cfg.PingInterval.count()));
  MIRN_NATS_TRY(natsOptions_SetMaxPingsOut(raw, cfg.MaxPingsOut));
  MIRN_NATS_TRY(natsOptions_SetWriteDeadline(raw, cfg.WriteDeadline.count()));
  MIRN_NATS_TRY(natsOptions_SetDisconnectedCB(raw, OnDisconnected, ev));
  MIRN_NATS_TRY(natsOptions_SetReconnectedCB(raw, OnReconnected, ev));
  MIRN_NATS_TRY(natsOptions_SetClosedCB(raw, OnClosed, ev));
  MIRN_NATS_TRY(natsOptions_SetErrorHandler(raw, OnAsyncError, ev));
  MIRN_NATS_TRY(natsOptions_SetLameDuckModeCB(raw, OnLameDuck, ev));
  // Publishes are buffered: one socket write carries many of them while the
  // agent floods; FlushSoon sends the rest when its stream pauses. While
  // the connection is being re-established they are held, up to this size.
  MIRN_NATS_TRY(natsOptions_SetReconnectBufSize(raw, kReconnectBufferBytes));
  return std::move(*opts);
}

#undef MIRN_NATS_TRY

}  // namespace

base::Error StatusError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last != s || text == nullptr || *text == '\0') return base::Error(natsStatus_GetText(s));
  return base::Error(Redact(WithoutSourcePlaces(text)));
}

Config WithDefaults(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = "mirn";
  if (cfg.ReconnectWait.count() == 0) cfg.ReconnectWait = kDefaultReconnectWait;
  if (cfg.MaxReconnects == 0) cfg.MaxReconnects = -1;
  if (cfg.PingInterval.count() == 0) cfg.PingInterval = kDefaultPingInterval;
  if (cfg.MaxPingsOut == 0) cfg.MaxPingsOut = kDefaultMaxPingsOut;
  if (cfg.WriteDeadline.count() == 0) cfg.WriteDeadline = kDefaultWriteDeadline;
  return cfg;
}

base::Result<std::shared_ptr<Bus>> Connect(const Config& in) {
  if (in.URL.empty()) return base::Fail("natsbus.Config.URL is required");
  std::shared_ptr<Bus> bus(new Bus());
  bus->cfg_ = WithDefaults(in);
  bus->closed_ = true;  // until connected
  bus->events_ = new ConnEvents();
  bus->events_->name = bus->cfg_.Name;
  bus->events_->on_lost = bus->cfg_.OnLost;

  // The URL is named without its user information.
  auto fail = [&](const base::Error& err) {
    return base::Fail(
        base::Error::WithCause("connect nats " + base::Quote(Redact(in.URL)) + ": " + err.message(), err));
  };
  auto opts = BuildOptions(bus->cfg_, bus->events_);
  if (!opts) return fail(opts.error());
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts->get());
  if (s != NATS_OK) {
    // A connection that never stood runs no callback: its share goes here.
    ConnEvents::Release(bus->events_);
    return fail(StatusError(s));
  }
  bus->conn_ = nc;
  bus->closed_ = false;
  bus->flusher_ = std::make_unique<IdleFlusher>();
  bus->flusher_->thread = std::thread([f = bus->flusher_.get(), nc] {
    base::NameThisThread("bus-flush");
    f->Run(nc);
  });
  return bus;
}

Bus::~Bus() {
  Close();
  natsConnection_Destroy(conn_);
  // The closed callback lets go of its own share (Connect did, for a
  // connection that never stood).
  ConnEvents::Release(events_);
}

void Bus::FlushSoon() {
  if (flusher_ && !closed_.load(std::memory_order_relaxed)) flusher_->Request();
}

int64_t Bus::MaxPayload() const { return conn_ != nullptr ? natsConnection_GetMaxPayload(conn_) : 0; }

bool Bus::Connected() const { return events_ != nullptr && events_->down_since.load() == 0 && !closed_; }

std::chrono::steady_clock::duration Bus::DownFor() const {
  if (events_ == nullptr) return {};
  int64_t since = events_->down_since.load();
  if (since == 0) return {};
  return std::chrono::steady_clock::duration(ConnEvents::Now() - since);
}

void Bus::Close() {
  if (closed_.exchange(true) || conn_ == nullptr) return;
  events_->closing = true;
  // The drain below sends whatever is still buffered.
  flusher_->Stop();
  natsStatus s = natsConnection_DrainTimeout(conn_, kDrainTimeout.count());
  if (s != NATS_OK && s != NATS_DRAINING) {
    L().Warn("nats drain failed; closing hard", {logging::Err(StatusError(s))});
    natsConnection_Close(conn_);
  }
  // The drain ends with the client closing the connection by itself (at the
  // latest when the drain time-out strikes); wait for that, so that what was
  // published before Close has been written out when Close returns.
  if (events_->WaitClosed(kDrainTimeout + kCloseGrace)) return;
  natsConnection_Close(conn_);
  // The closed callback may still come: it frees its share of events_ itself.
  (void)events_->WaitClosed(kCloseGrace);
}

}  // namespace mirn::natsbus
