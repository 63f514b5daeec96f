// The process's one connection to the NATS bus, over the NATS C client:
// settings with defaults, connection event logging, core publish and
// subscribe, and a drained close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/publish.hpp"
#include "common/natsbus/subscribe.hpp"

struct __natsConnection;

namespace mirn::natsbus {

// Bus settings; a zero field takes its default.
struct Config {
  std::string URL;                             // required; servers separated by commas
  std::string Name;                            // client name; default "mirn"
  std::string Credentials;                     // user-credentials file; none when empty
  std::chrono::milliseconds ReconnectWait{0};  // default 2 s
  int MaxReconnects = 0;                       // default -1: without limit
  // A silent link is noticed after about (MaxPingsOut + 1) ping intervals
  // without an answer, or when one socket write blocks for WriteDeadline.
  std::chrono::milliseconds PingInterval{0};   // default 20 s
  int MaxPingsOut = 0;                         // default 2
  std::chrono::milliseconds WriteDeadline{0};  // default 5 s
  // Runs once, on a thread of the client, when the client closes the
  // connection by itself (it gave up reconnecting); not after Close.
  std::function<void(const base::Error&)> OnLost{};
};

// Publishes held while the connection is being re-established, in bytes;
// beyond this a publish fails until the reconnect.
inline constexpr int kReconnectBufferBytes = 64 << 20;

// How long Close lets the drain run before the client ends it.
inline constexpr std::chrono::milliseconds kDrainTimeout{2000};

struct ConnEvents;
struct IdleFlusher;

// An open bus connection, shared by every task of the process. Safe for
// concurrent use; the handle itself is freed only with the last reference.
class Bus {
 public:
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The settings with defaults applied.
  const Config& config() const { return cfg_; }

  // Drains the connection and waits (bounded) until it has closed, so that
  // publishes made before Close have left the process. Later calls do nothing.
  void Close();

  // Publishes one message; `headers` may be null or empty. Success means the
  // client took the message: it is buffered and leaves with the next socket
  // write (when the buffer fills, at FlushSoon, or after the client's own
  // flusher pause). While the connection is being re-established the
  // message is held for it, up to kReconnectBufferBytes in all.
  base::Status PublishCore(const base::Context& ctx, const std::string& subject, std::string_view payload,
                           const Headers* headers);

  // The same with exactly one header, `name: value`, without a header map:
  // the bridge's form for every outbound envelope.
  base::Status PublishCore(const base::Context& ctx, std::string_view subject, std::string_view payload,
                           std::string_view name, std::string_view value);

  // The same, emptying `payload` as soon as the client has its own copy of
  // the message, so a large one (a turn's whole answer) is held twice at
  // most while the client buffers it, not three times. A publish refused
  // before the copy leaves `payload` as it was.
  base::Status PublishCoreReleasing(const base::Context& ctx, std::string_view subject, std::string& payload,
                                    std::string_view name, std::string_view value);

  // Sends what publishes have buffered without waiting for the client's
  // flusher pause; returns at once. A background thread writes the buffer
  // out (with a PING the server answers); calls made while it is busy are
  // folded into one more write. Call it when a burst of publishes ends.
  void FlushSoon();

  // The largest message (headers and body) the connected server takes.
  int64_t MaxPayload() const;

  // Whether the connection is up now, and for how long it has not been
  // (zero while up). Reads what the connection callbacks recorded, without
  // the client's lock.
  bool Connected() const;
  std::chrono::steady_clock::duration DownFor() const;

  // The client's connection, for the JetStream layer of this library
  // (jetstream.hpp); valid as long as the Bus.
  __natsConnection* raw() const { return conn_; }

  // Delivers every message on `subject` (wildcards allowed) to `h`, one at a
  // time in arrival order, with `ctx`.
  base::Result<std::shared_ptr<Subscription>> SubscribeCore(const base::Context& ctx, const std::string& subject,
                                                            Handler h);

  // Like SubscribeCore; the handler's bytes are sent to the request's reply
  // subject, when it has one.
  base::Result<std::shared_ptr<Subscription>> SubscribeCoreReply(const base::Context& ctx, const std::string& subject,
                                                                 ReplyHandler h);

 private:
  friend base::Result<std::shared_ptr<Bus>> Connect(const Config& cfg);
  Bus() = default;

  Config cfg_;
  ConnEvents* events_ = nullptr;  // closure of the connection callbacks, shared with them
  std::unique_ptr<IdleFlusher> flusher_;
  __natsConnection* conn_ = nullptr;  // destroyed with the Bus
  std::atomic<bool> closed_{false};
};

// Opens the connection. The first connect is not retried.
base::Result<std::shared_ptr<Bus>> Connect(const Config& cfg);

// Applies the defaults of Config to its zero fields.
Config WithDefaults(Config cfg);

}  // namespace mirn::natsbus
