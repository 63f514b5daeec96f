#include "common/natsbus/subscribe.hpp"

#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

using logging::L;

// Bounds the wait for the server to acknowledge a new subscription.
constexpr std::chrono::milliseconds kSubscribeFlushLimit{2000};

// The closure of one subscription's message callback. The client calls
// OnComplete after the last message callback has returned, which frees it.
struct SubState {
  base::Context ctx;
  Handler handler;
  ReplyHandler reply_handler;
  Bus* bus;  // to send replies at once
};

Headers ReadHeaders(natsMsg* msg) {
  Headers out;
  const char** keys = nullptr;
  int nkeys = 0;
  if (natsMsgHeader_Keys(msg, &keys, &nkeys) != NATS_OK) return out;
  out.reserve(size_t(nkeys));
  for (int i = 0; i < nkeys; ++i) {
    const char** values = nullptr;
    int nvalues = 0;
    std::vector<std::string> list;
    if (natsMsgHeader_Values(msg, keys[i], &values, &nvalues) == NATS_OK) {
      list.assign(values, values + nvalues);
      std::free(static_cast<void*>(values));
    }
    out.emplace_back(keys[i], std::move(list));
  }
  std::free(static_cast<void*>(keys));
  return out;
}

Message ToMessage(natsMsg* msg) {
  Message m;
  m.Subject = natsMsg_GetSubject(msg);
  m.Data.assign(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)));
  m.Headers = ReadHeaders(msg);
  return m;
}

// Runs `f`, turning an escaping exception into an error: nothing may unwind
// into the client's delivery thread.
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

void OnCoreMsg(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
  MsgPtr msg(raw);
  auto* st = static_cast<SubState*>(closure);
  Message m = ToMessage(raw);
  base::Status r = Guarded<base::Status>([&] { return st->handler(st->ctx, m); });
  if (!r) L().Warn("core handler error", {logging::Err(r.error()), logging::Str("subject", m.Subject)});
}

void OnReplyMsg(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) {
  MsgPtr msg(raw);
  auto* st = static_cast<SubState*>(closure);
  Message m = ToMessage(raw);
  base::Result<std::string> r = Guarded<base::Result<std::string>>([&] { return st->reply_handler(st->ctx, m); });
  if (!r) {
    L().Warn("core reply handler error", {logging::Err(r.error()), logging::Str("subject", m.Subject)});
    return;
  }
  const char* reply = natsMsg_GetReply(raw);
  if (reply == nullptr || *reply == '\0') return;
  natsStatus s = natsConnection_Publish(nc, reply, r->data(), int(r->size()));
  if (s != NATS_OK) {
    L().Warn("core reply failed", {logging::Err(StatusError(s)), logging::Str("subject", m.Subject)});
    return;
  }
  st->bus->FlushSoon();
}

void OnComplete(void* closure) { delete static_cast<SubState*>(closure); }

base::Result<std::shared_ptr<Subscription>> Subscribe(natsConnection* nc, const std::string& subject, natsMsgHandler cb,
                                                      std::unique_ptr<SubState> st, const char* what) {
  natsSubscription* raw = nullptr;
  natsStatus s = natsConnection_Subscribe(&raw, nc, subject.c_str(), cb, st.get());
  if (s != NATS_OK) {
    base::Error err = StatusError(s);
    return base::Fail(
        base::Error::WithCause(std::string(what) + " " + base::Quote(subject) + ": " + err.message(), err));
  }
  SubscriptionPtr sub(raw);
  // From here the client owns the closure and frees it through OnComplete.
  // Should the subscription already be closed (the connection ended
  // meanwhile), a last callback may still be running: the closure is then
  // left allocated rather than freed under it.
  (void)natsSubscription_SetOnCompleteCB(raw, OnComplete, st.release());
  // Publishes are buffered, and so is the subscription: make sure the
  // server has it before returning, so that what is sent to the subject
  // from now on reaches it. While the connection is being re-established
  // the subscription is sent with the reconnect instead.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
    (void)natsConnection_FlushTimeout(nc, kSubscribeFlushLimit.count());
    // A refusal comes back before the flush's answer: the client keeps it
    // as its last error, naming the subject.
    const char* text = nullptr;
    if (natsConnection_GetLastError(nc, &text) == NATS_NOT_PERMITTED && text != nullptr &&
        std::string_view(text).find("Subscription to \"" + subject + "\"") != std::string_view::npos) {
      std::string refused = std::string(what) + " " + base::Quote(subject) + ": " + text;
      (void)natsSubscription_Unsubscribe(raw);  // the server holds none; this frees the closure
      return base::Fail(refused);
    }
  }
  return std::make_shared<Subscription>(sub.release());
}

}  // namespace

Subscription::~Subscription() { natsSubscription_Destroy(sub_.exchange(nullptr)); }

base::Status Subscription::Close() {
  natsSubscription* sub = sub_.exchange(nullptr);
  if (sub == nullptr) return {};
  SubscriptionPtr owned(sub);
  natsStatus s = natsSubscription_Unsubscribe(sub);
  if (s != NATS_OK) return base::Fail(base::Wrap(StatusError(s), "unsubscribe core"));
  return {};
}

base::Result<std::shared_ptr<Subscription>> Bus::SubscribeCore(const base::Context& ctx, const std::string& subject,
                                                               Handler h) {
  auto st = std::make_unique<SubState>(SubState{ctx, std::move(h), nullptr, this});
  return Subscribe(conn_, subject, OnCoreMsg, std::move(st), "subscribe core");
}

base::Result<std::shared_ptr<Subscription>> Bus::SubscribeCoreReply(const base::Context& ctx,
                                                                    const std::string& subject, ReplyHandler h) {
  auto st = std::make_unique<SubState>(SubState{ctx, nullptr, std::move(h), this});
  return Subscribe(conn_, subject, OnReplyMsg, std::move(st), "subscribe core reply");
}

}  // namespace mirn::natsbus
