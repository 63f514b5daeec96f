#include "common/natsbus/natsbus.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"

namespace mirn::natsbus {

// What the connection callbacks need; lives as long as the connection may
// still call back.
struct ConnEvents {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<bool> closing{false};  // Close has begun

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
      (void)natsConnection_FlushTimeout(nc, kFlushLimit.count());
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
};

namespace {

using logging::L;

constexpr std::chrono::milliseconds kDefaultReconnectWait{2000};
constexpr const char* kConnectionLost = "connection to the server lost";
// Extra time, beyond the drain time-out, for the client to finish closing.
constexpr std::chrono::milliseconds kCloseGrace{2000};

// The client keeps no error for a connection it lost and is re-establishing
// (it reports one only when it gives up); such a loss is named here, while
// the disconnect that ends a Close has no cause.
void OnDisconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string cause;
  if (s != NATS_OK && text != nullptr) cause = text;
  if (cause.empty() && !ev->closing) cause = kConnectionLost;
  if (!cause.empty()) {
    L().Warn("nats disconnected", {logging::Str("error", cause), logging::Str("name", ev->name)});
  } else {
    L().Warn("nats disconnected", {logging::Str("name", ev->name)});
  }
}

void OnReconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
  L().Info("nats reconnected", {logging::Str("name", ev->name), logging::Str("url", url)});
}

void OnClosed(natsConnection*, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  L().Info("nats connection closed", {logging::Str("name", ev->name)});
  std::lock_guard lock(ev->mu);
  ev->closed = true;
  ev->cv.notify_all();
}

// Problems the client finds outside any call of ours, such as messages
// dropped for a subscription whose handler falls behind.
void OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  auto* ev = static_cast<ConnEvents*>(closure);
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  L().Warn("nats async error", {logging::Str("error", natsStatus_GetText(err)),
                                logging::Str("subject", subject != nullptr ? subject : ""),
                                logging::Str("name", ev->name)});
}

#define MIRN_NATS_TRY(call)                          \
  do {                                               \
    natsStatus s_ = (call);                          \
    if (s_ != NATS_OK) return base::Fail(StatusError(s_)); \
  } while (0)

base::Result<OptionsPtr> BuildOptions(const Config& cfg, ConnEvents* ev) {
  natsOptions* raw = nullptr;
  MIRN_NATS_TRY(natsOptions_Create(&raw));
  OptionsPtr opts(raw);
  MIRN_NATS_TRY(natsOptions_SetURL(raw, cfg.URL.c_str()));
  MIRN_NATS_TRY(natsOptions_SetName(raw, cfg.Name.c_str()));
  MIRN_NATS_TRY(natsOptions_SetReconnectWait(raw, cfg.ReconnectWait.count()));
  MIRN_NATS_TRY(natsOptions_SetMaxReconnect(raw, cfg.MaxReconnects));
  MIRN_NATS_TRY(natsOptions_SetDisconnectedCB(raw, OnDisconnected, ev));
  MIRN_NATS_TRY(natsOptions_SetReconnectedCB(raw, OnReconnected, ev));
  MIRN_NATS_TRY(natsOptions_SetClosedCB(raw, OnClosed, ev));
  MIRN_NATS_TRY(natsOptions_SetErrorHandler(raw, OnAsyncError, ev));
  if (!cfg.Credentials.empty()) {
    MIRN_NATS_TRY(natsOptions_SetUserCredentialsFromFiles(raw, cfg.Credentials.c_str(), nullptr));
  }
  MIRN_NATS_TRY(natsOptions_SetReconnectBufSize(raw, kReconnectBufferBytes));
  // Publishes are buffered: one socket write carries many of them while the
  // agent floods; FlushSoon sends the rest when its stream pauses.
  return opts;
}

#undef MIRN_NATS_TRY

}  // namespace

base::Error StatusError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last != s || text == nullptr || *text == '\0') return base::Error(natsStatus_GetText(s));
  // The client puts where it noticed the error in front: "(conn.c:2088): ".
  std::string_view t(text);
  if (t.starts_with('(')) {
    if (size_t end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return base::Error(std::string(t));
}

Config WithDefaults(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = "mirn";
  if (cfg.ReconnectWait.count() == 0) cfg.ReconnectWait = kDefaultReconnectWait;
  if (cfg.MaxReconnects == 0) cfg.MaxReconnects = -1;
  return cfg;
}

base::Result<std::shared_ptr<Bus>> Connect(const Config& in) {
  if (in.URL.empty()) return base::Fail("natsbus.Config.URL is required");
  std::shared_ptr<Bus> bus(new Bus());
  bus->cfg_ = WithDefaults(in);
  bus->events_ = std::make_unique<ConnEvents>();
  bus->events_->name = bus->cfg_.Name;

  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Error::WithCause("connect nats " + base::Quote(in.URL) + ": " + err.message(), err));
  };
  auto opts = BuildOptions(bus->cfg_, bus->events_.get());
  if (!opts) return fail(opts.error());
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts->get());
  if (s != NATS_OK) {
    bus->closed_ = true;
    return fail(StatusError(s));
  }
  bus->conn_ = nc;
  bus->sent_ = std::make_unique<SentMessages>();
  bus->flusher_ = std::make_unique<IdleFlusher>();
  bus->flusher_->thread = std::thread([f = bus->flusher_.get(), nc] { f->Run(nc); });
  return bus;
}

Bus::~Bus() {
  Close();
  natsConnection_Destroy(conn_);
}

void Bus::FlushSoon() {
  if (flusher_ && !closed_.load(std::memory_order_relaxed)) flusher_->Request();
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
  if (events_->WaitClosed(kCloseGrace)) return;
  // The closed callback is still to come: keep its closure alive for it.
  (void)events_.release();
}

}  // namespace mirn::natsbus
