#include "common/natsbus/durable_publisher.hpp"

#include <nats/nats.h>

#include "common/base/system.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/js_api.hpp"

namespace mirn::natsbus {

namespace {

// The publisher's defaults (DurablePublisherConfig), and the pause before a
// resend after a refusal, so that a stream without a leader (an election,
// a restart) is not asked in a tight loop.
constexpr size_t kDefaultWindow = 256;
constexpr std::chrono::milliseconds kDefaultAckWait{2000};
constexpr std::chrono::milliseconds kDefaultWindowWait{60000};
constexpr std::chrono::milliseconds kResendPause{250};

}  // namespace

struct PublisherCallbacks {
  static void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<DurablePublisher*>(closure);
    const char* why = "";
    if (pa == nullptr && pae != nullptr) {
      why = pae->ErrText != nullptr && *pae->ErrText != '\0' ? pae->ErrText : natsStatus_GetText(pae->Err);
    }
    self->acked(
        msg, [msg] { return HeaderValue(msg, kMsgIDHeader); }, pa != nullptr, why);
    natsMsg_Destroy(msg);
  }
};

DurablePublisher::Message::Message(std::string_view subject, std::string_view header_name,
                                   std::string_view header_value, std::string_view msg_id, std::string_view data) {
  bytes_.reserve(subject.size() + header_name.size() + header_value.size() + msg_id.size() + 4 + data.size());
  auto part = [this](std::string_view text) {
    bytes_.append(text);
    bytes_.push_back('\0');
    return bytes_.size();
  };
  headerNameAt_ = part(subject);
  headerValueAt_ = part(header_name);
  msgIDAt_ = part(header_value);
  dataAt_ = part(msg_id);
  bytes_.append(data);
}

DurablePublisher::DurablePublisher(std::shared_ptr<Bus> bus, DurablePublisherConfig cfg)
    : bus_(std::move(bus)), cfg_(cfg) {
  if (cfg_.Window == 0) cfg_.Window = kDefaultWindow;
  if (cfg_.AckWait.count() == 0) cfg_.AckWait = kDefaultAckWait;
  if (cfg_.WindowWait.count() == 0) cfg_.WindowWait = kDefaultWindowWait;
  if (cfg_.StallAfter.count() == 0) cfg_.StallAfter = cfg_.AckWait / 4;
}

base::Result<std::unique_ptr<DurablePublisher>> DurablePublisher::Start(std::shared_ptr<Bus> bus,
                                                                        DurablePublisherConfig cfg) {
  std::unique_ptr<DurablePublisher> p(new DurablePublisher(std::move(bus), cfg));
  if (p->bus_->raw() == nullptr) return base::Fail("no bus connection");
  jsOptions o;
  jsOptions_Init(&o);
  // The client's own limit stays above ours: copies sent again are new
  // entries for it while it still waits for the answers to the first ones.
  o.PublishAsync.MaxPending = int64_t(p->cfg_.Window) * 8;
  o.PublishAsync.AckHandler = &PublisherCallbacks::onAck;
  o.PublishAsync.AckHandlerClosure = p.get();
  if (natsStatus s = natsStatistics_Create(&p->stats_); s != NATS_OK) return base::Fail(StatusError(s));
  auto js = NewContext(p->bus_->raw(), &o);
  if (!js) return base::Fail(js.error());
  p->js_ = *js;
  {
    std::lock_guard<std::mutex> lock(p->mu_);
    (void)p->interrupted();  // the count to compare with from now on
  }
  p->resender_ = std::thread([raw = p.get()] {
    base::NameThisThread("durable-resend");
    raw->resendLoop();
  });
  return p;
}

DurablePublisher::~DurablePublisher() {
  (void)Close(base::Clock::now());
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (stats_ != nullptr) natsStatistics_Destroy(stats_);
}

base::Status DurablePublisher::send(const Message& m) {
  natsMsg* raw = nullptr;
  const std::string_view data = m.data();
  natsStatus s = natsMsg_Create(&raw, m.subject(), nullptr, data.data(), int(data.size()));
  if (s != NATS_OK) return base::Fail(StatusError(s));
  MsgPtr msg(raw);
  if (m.hasHeader()) {
    if (s = natsMsgHeader_Set(raw, m.headerName(), m.headerValue()); s != NATS_OK) return base::Fail(StatusError(s));
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = m.msgID().data();  // NUL-ended in the message
  po.MaxWait = cfg_.AckWait.count();
  m.lastSent.store(raw);  // before the answer can come
  s = js_PublishMsgAsync(js_, &raw, &po);
  if (raw == nullptr) (void)msg.release();  // the client owns it now
  if (s != NATS_OK) return base::Fail(StatusError(s));
  return {};
}

base::Result<uint64_t> DurablePublisher::Publish(const base::Context& ctx, std::string_view subject,
                                                 std::string_view data, std::string_view header_name,
                                                 std::string_view header_value, std::string_view msg_id) {
  auto m = std::make_shared<const Message>(subject, header_name, header_value, msg_id, data);
  uint64_t order = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto has_room = [this] { return stopping_ || window_.size() < cfg_.Window; };
    bool room = has_room();
    if (!room) {
      ++roomWaiters_;
      room = base::WaitUntil(ctx, room_, lock, base::Clock::now() + cfg_.WindowWait, has_room);
      --roomWaiters_;
    }
    if (stopping_) return base::Fail("durable publisher closed");
    if (!room) {
      return base::Fail("no room among the unacknowledged messages: " + std::to_string(window_.size()) +
                        " wait for the stream" + (lastError_.empty() ? "" : " (last error: " + lastError_ + ")"));
    }
    order = first_ + window_.size();
    window_.push_back(Entry{std::move(m), {}});
  }
  flush();
  return order;
}

bool DurablePublisher::interrupted() {
  uint64_t reconnects = reconnects_;
  if (natsConnection_GetStats(bus_->raw(), stats_) == NATS_OK) {
    (void)natsStatistics_GetCounts(stats_, nullptr, nullptr, nullptr, nullptr, &reconnects);
  }
  const bool changed = reconnects != reconnects_;
  reconnects_ = reconnects;
  return changed;
}

void DurablePublisher::needResend(const std::string& why) {
  if (!resending_) {
    logging::L().Warn("durable publish not acknowledged; sending again",
                      {logging::Int("messages", int64_t(window_.size() - ackedBehind_)), logging::Str("error", why)});
    resendWake_.notify_one();
  }
  resending_ = true;
  lastError_ = why;
}

void DurablePublisher::flush() {
  std::lock_guard<std::mutex> sending(sendMu_);
  batch_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || resending_) return;
    // What went out before the connection went down may be lost while
    // later messages are not: everything goes again from the first.
    if (interrupted() && !window_.empty() && first_ < unsentFrom_) {
      needResend("the bus connection was interrupted");
      return;
    }
    const auto now = base::Clock::now();
    for (size_t i = unsentFrom_ > first_ ? size_t(unsentFrom_ - first_) : 0; i < window_.size(); ++i) {
      Entry& e = window_[i];
      if (!e.msg) continue;
      e.sentAt = now;
      batch_.push_back(e.msg);
    }
    unsentFrom_ = first_ + window_.size();
  }
  sendAll(batch_);
  batch_.clear();  // the messages go with their answers, not with the next flush
}

void DurablePublisher::sendAll(const Batch& batch) {
  for (const auto& m : batch) {
    // Into the client's reconnect buffer a message would reach the stream
    // before those that were lost with the socket.
    if (natsConnection_Status(bus_->raw()) != NATS_CONN_STATUS_CONNECTED) {
      std::lock_guard<std::mutex> lock(mu_);
      needResend("the bus connection is down");
      return;
    }
    if (auto st = send(*m); !st) {
      std::lock_guard<std::mutex> lock(mu_);
      ++failures_;
      needResend(st.error().message());
      return;
    }
  }
}

void DurablePublisher::acked(const void* sent, const std::function<std::string()>& msg_id, bool ok, const char* why) {
  std::lock_guard<std::mutex> lock(mu_);
  // Answers come in hand-over order: the first entry, as a rule, and for
  // the message's latest send.
  size_t i = 0;
  while (i < window_.size() && !(window_[i].msg && window_[i].msg->lastSent.load() == sent)) ++i;
  if (i == window_.size()) {
    // An earlier copy's answer: the message waits for a later one, unless
    // this one says it is stored.
    if (!ok) return;
    const std::string id = msg_id();
    i = 0;
    while (i < window_.size() && !(window_[i].msg && window_[i].msg->msgID() == id)) ++i;
    if (i == window_.size()) return;  // a copy's answer, after the other copy's
  }
  if (!ok) {
    // The client frees its message after this: no later answer names it.
    window_[i].msg->lastSent.store(nullptr);
    ++failures_;
    needResend(why);
    if (answerWaiters_ > 0) changed_.notify_all();
    return;
  }
  window_[i].msg.reset();
  if (i > 0) {
    ++ackedBehind_;
  } else {
    while (!window_.empty() && !window_.front().msg) {
      window_.pop_front();
      ++first_;
      if (ackedBehind_ > 0 && !window_.empty() && !window_.front().msg) --ackedBehind_;
    }
    if (roomWaiters_ > 0 && window_.size() <= cfg_.Window - cfg_.Window / 4) room_.notify_all();
  }
  if (answerWaiters_ > 0) changed_.notify_all();
}

bool DurablePublisher::isAcked(uint64_t order) const {
  return order < first_ || (order - first_ < window_.size() && !window_[size_t(order - first_)].msg);
}

bool DurablePublisher::stalled(base::Clock::time_point now) const {
  if (window_.empty()) return false;
  return first_ < unsentFrom_ && now - window_.front().sentAt > cfg_.StallAfter;
}

bool DurablePublisher::probe(std::unique_lock<std::mutex>& lock) {
  // sendMu_ comes before mu_.
  lock.unlock();
  std::unique_lock<std::mutex> sending(sendMu_);
  lock.lock();
  if (stopping_) return false;
  if (window_.empty()) return true;
  (void)interrupted();
  Entry& e = window_.front();
  e.sentAt = base::Clock::now();
  const uint64_t first = first_;
  unsentFrom_ = first + 1;  // everything after it goes again once it is stored
  const Batch one{e.msg};
  const auto failures = failures_;
  lock.unlock();
  sendAll(one);
  sending.unlock();
  lock.lock();
  ++answerWaiters_;
  changed_.wait_for(lock, cfg_.AckWait + kResendPause,
                    [&] { return stopping_ || isAcked(first) || failures_ != failures; });
  --answerWaiters_;
  return !stopping_ && isAcked(first);
}

void DurablePublisher::resendLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  base::Clock::time_point last_probe{};
  while (!stopping_) {
    resendWake_.wait_for(lock, cfg_.StallAfter / 2,
                         [&] { return stopping_ || resending_ || stalled(base::Clock::now()); });
    if (stopping_) break;
    if (!resending_ && stalled(base::Clock::now())) {
      needResend("no acknowledgement within " + std::to_string(cfg_.StallAfter.count()) + " ms");
    }
    if (!resending_) continue;
    // A stream without a leader (an election, a restart) is not asked in a
    // tight loop, nor a connection that is down.
    const auto pause_end = last_probe + kResendPause;
    resendWake_.wait_until(lock, pause_end, [this] { return stopping_; });
    if (stopping_) break;
    if (natsConnection_Status(bus_->raw()) != NATS_CONN_STATUS_CONNECTED) {
      last_probe = base::Clock::now();
      continue;
    }
    last_probe = base::Clock::now();
    if (!probe(lock)) continue;
    // The stream takes messages again: the rest of the window follows in
    // order, then whatever was handed over meanwhile.
    resending_ = false;
    lock.unlock();
    flush();
    lock.lock();
  }
}

bool DurablePublisher::WaitAcked(const base::Context& ctx, uint64_t order, base::Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  ++answerWaiters_;
  (void)base::WaitUntil(ctx, changed_, lock, deadline, [&] { return stopping_ || isAcked(order); });
  --answerWaiters_;
  return isAcked(order);
}

size_t DurablePublisher::Unacknowledged() {
  std::lock_guard<std::mutex> lock(mu_);
  return window_.size() - ackedBehind_;
}

bool DurablePublisher::Close(base::Clock::time_point deadline) {
  bool all = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++answerWaiters_;
    all = changed_.wait_until(lock, deadline, [this] { return stopping_ || window_.empty(); });
    --answerWaiters_;
    all = window_.empty();
    stopping_ = true;
    changed_.notify_all();
    room_.notify_all();
    resendWake_.notify_all();
  }
  if (resender_.joinable()) resender_.join();
  return all;
}

}  // namespace mirn::natsbus
