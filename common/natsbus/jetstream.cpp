#include "common/natsbus/jetstream.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"

namespace mirn::natsbus {

namespace {

constexpr size_t kDefaultWindow = 256;
constexpr std::chrono::milliseconds kDefaultAckWait{2000};
constexpr std::chrono::milliseconds kDefaultWindowWait{60000};
// Resends after a refusal wait this long, so that a stream without a
// leader (an election, a restart) is not asked in a tight loop.
constexpr std::chrono::milliseconds kResendPause{250};
// How long one fetch of the durable input waits for a message.
constexpr int64_t kFetchWaitMs = 500;
// How often the durable input asks whether its consumer is still there: a
// pull from a consumer that was deleted just finds nothing.
constexpr std::chrono::seconds kConsumerCheckEvery{5};
// The pause after a failed attempt to make the consumer again: doubled
// after each further failure, up to the last.
constexpr std::chrono::milliseconds kHealFirstPause{500};
constexpr std::chrono::milliseconds kHealMaxPause{8000};
// The wait for one JetStream API answer of the durable input.
constexpr int64_t kInputAPIWaitMs = 5000;
// How long an acknowledgement of an input message may take.
constexpr int64_t kAckWaitMs = 5000;
constexpr int64_t kConsumerAckWaitNs = int64_t(30) * 1'000'000'000;

constexpr const char* kMsgIDHeader = "Nats-Msg-Id";

std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string JoinQuoted(const std::vector<std::string>& subjects) {
  std::string out;
  for (const auto& s : subjects) {
    if (!out.empty()) out += ", ";
    out += base::Quote(s);
  }
  return out;
}

base::Error JSError(natsStatus s, jsErrCode code, std::string_view what) {
  base::Error inner = StatusError(s);
  std::string text(what);
  text += ": " + inner.message();
  if (code != 0) text += " (JetStream error " + std::to_string(int(code)) + ")";
  return base::Error::WithCause(text, inner);
}

base::Result<jsCtx*> NewContext(natsConnection* nc, jsOptions* opts) {
  if (nc == nullptr) return base::Fail("no bus connection");
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc, opts);
  if (s != NATS_OK) return base::Fail(JSError(s, jsErrCode(0), "jetstream context"));
  return js;
}

// The value of one header of `msg`, or "".
std::string HeaderValue(natsMsg* msg, const char* name) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(msg, name, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

Headers AllHeaders(natsMsg* msg) {
  Headers out;
  const char** keys = nullptr;
  int n = 0;
  if (natsMsgHeader_Keys(msg, &keys, &n) != NATS_OK) return out;
  for (int i = 0; i < n; ++i) {
    const char** values = nullptr;
    int count = 0;
    std::vector<std::string> vs;
    if (natsMsgHeader_Values(msg, keys[i], &values, &count) == NATS_OK) {
      for (int j = 0; j < count; ++j) vs.emplace_back(values[j]);
      free(static_cast<void*>(values));
    }
    out.emplace_back(keys[i], std::move(vs));
  }
  free(static_cast<void*>(keys));
  return out;
}

}  // namespace

bool SubjectCovers(std::string_view filter, std::string_view subject) {
  const auto f = Tokens(filter);
  const auto s = Tokens(subject);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == ">") return i < s.size();  // one token or more
    if (i >= s.size()) return false;
    if (s[i] == ">") return false;  // the subject reaches further than this filter token
    if (f[i] == "*") continue;
    if (s[i] == "*" || f[i] != s[i]) return false;
  }
  return f.size() == s.size();
}

base::Result<StreamFound> FindStream(Bus& bus, const std::vector<std::string>& subjects,
                                     std::chrono::milliseconds wait) {
  return FindStreamOn(bus.raw(), subjects, wait);
}

namespace {

// The bus has no JetStream: carried by ListStreams's error.
struct NoJetStream {};

// A stream of the bus, with the subjects it captures.
struct Listed {
  StreamFound found;
  std::vector<std::string> subjects;
};

bool CapturesAll(const Listed& l, const std::vector<std::string>& subjects) {
  for (const auto& want : subjects) {
    bool covered = false;
    for (const auto& have : l.subjects) covered = covered || SubjectCovers(have, want);
    if (!covered) return false;
  }
  return true;
}

bool CapturesAny(const Listed& l, const std::vector<std::string>& subjects) {
  for (const auto& want : subjects) {
    for (const auto& have : l.subjects) {
      if (SubjectCovers(have, want)) return true;
    }
  }
  return false;
}

// Every stream of the bus; none when it has none. Fails with NoJetStream
// when the bus has no JetStream.
base::Result<std::vector<Listed>> ListStreams(natsConnection* nc, std::chrono::milliseconds wait) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = wait.count();
  auto js = NewContext(nc, &o);
  if (!js) return base::Fail(js.error());
  jsStreamInfoList* list = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Streams(&list, *js, &o, &code);
  std::vector<Listed> out;
  if (s == NATS_OK && list != nullptr) {
    for (int i = 0; i < list->Count; ++i) {
      const jsStreamConfig* c = list->List[i]->Config;
      if (c == nullptr) continue;
      Listed l{StreamFound{c->Name, int(c->Replicas), std::chrono::nanoseconds(c->Duplicates)}, {}};
      for (int j = 0; j < c->SubjectsLen; ++j) l.subjects.emplace_back(c->Subjects[j]);
      out.push_back(std::move(l));
    }
  }
  if (list != nullptr) jsStreamInfoList_Destroy(list);
  jsCtx_Destroy(*js);
  if (s == NATS_NOT_FOUND) return out;  // no stream at all
  if (s == NATS_NO_RESPONDERS || (s == NATS_TIMEOUT && code == 0)) {
    base::Error failure = JSError(s, code, "list the bus's JetStream streams");
    return base::Fail(base::Error::Record("JetStream is not available on the bus (" + failure.message() + ")",
                                          NoJetStream{}, &failure));
  }
  if (s != NATS_OK) return base::Fail(JSError(s, code, "list the bus's JetStream streams"));
  return out;
}

bool Member(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

base::Result<StreamFound> FindStreamOn(natsConnection* nc, const std::vector<std::string>& subjects,
                                       std::chrono::milliseconds wait) {
  auto streams = ListStreams(nc, wait);
  if (!streams && base::As<NoJetStream>(streams.error()) != nullptr) {
    return base::Fail(streams.error().message() + "; durable delivery needs a JetStream stream that captures " +
                      JoinQuoted(subjects));
  }
  if (!streams) return base::Fail(streams.error());
  for (const auto& l : *streams) {
    if (CapturesAll(l, subjects)) return l.found;
  }
  return base::Fail("no JetStream stream captures " + JoinQuoted(subjects) +
                    "; durable delivery needs one (the platform creates it; see docs/DURABLE.md)");
}

base::Result<std::vector<std::string>> StreamsCapturing(Bus& bus, const std::vector<std::string>& subjects,
                                                        std::chrono::milliseconds wait) {
  return StreamsCapturingOn(bus.raw(), subjects, wait);
}

base::Result<std::vector<std::string>> StreamsCapturingOn(natsConnection* nc, const std::vector<std::string>& subjects,
                                                          std::chrono::milliseconds wait) {
  auto streams = ListStreams(nc, wait);
  if (!streams && base::As<NoJetStream>(streams.error()) != nullptr) return std::vector<std::string>{};
  if (!streams) return base::Fail(streams.error());
  std::vector<std::string> names;
  for (const auto& l : *streams) {
    if (CapturesAny(l, subjects)) names.push_back(l.found.Name);
  }
  return names;
}

bool IsJetStreamAck(std::string_view data) {
  if (data.empty() || data.front() != '{') return false;
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return false;
  auto stream = j.find("stream");
  if (stream == j.end() || !stream->is_string()) return false;
  auto seq = j.find("seq");
  auto error = j.find("error");
  const bool stored = seq != j.end() && seq->is_number_unsigned();
  const bool refused = error != j.end() && error->is_object();
  if (!stored && !refused) return false;
  for (const auto& [key, value] : j.items()) {
    if (!Member(key, {"stream", "seq", "error", "duplicate", "domain"})) return false;
  }
  return true;
}

base::Result<std::optional<ConsumerFound>> FindConsumerOn(natsConnection* nc, const std::string& stream,
                                                          const std::string& name, std::chrono::milliseconds wait) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = wait.count();
  auto js = NewContext(nc, &o);
  if (!js) return base::Fail(js.error());
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&ci, *js, stream.c_str(), name.c_str(), &o, &code);
  jsCtx_Destroy(*js);
  if (s == NATS_NOT_FOUND && code == JSConsumerNotFoundErr) return std::optional<ConsumerFound>{};
  if (code == JSStreamNotFoundErr) {
    return base::Fail(base::Error::Record("stream " + base::Quote(stream) + " does not exist", StreamMissing{}));
  }
  if (s != NATS_OK) return base::Fail(JSError(s, code, "look up consumer " + base::Quote(name)));
  ConsumerFound f;
  f.Pending = ci->NumPending;
  f.AckPending = ci->NumAckPending;
  f.Delivered = ci->Delivered.Stream;
  if (ci->Config != nullptr) {
    f.Pull = ci->Config->DeliverSubject == nullptr || *ci->Config->DeliverSubject == '\0';
    if (ci->Config->FilterSubject != nullptr) f.Filter = ci->Config->FilterSubject;
  }
  jsConsumerInfo_Destroy(ci);
  return std::optional<ConsumerFound>(std::move(f));
}

// ------------------------------------------------------------------ publisher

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

// ------------------------------------------------------------------ input

namespace {

base::Error InputError(const DurableInputConfig& cfg, natsStatus s, jsErrCode code, std::string_view what) {
  return JSError(s, code,
                 "durable consumer " + base::Quote(cfg.Durable) + " on stream " + base::Quote(cfg.Stream) + " for " +
                     base::Quote(cfg.Subject) + ": " + std::string(what));
}

}  // namespace

base::Result<std::unique_ptr<DurableInput>> DurableInput::Start(std::shared_ptr<Bus> bus, DurableInputConfig cfg,
                                                                DurableHandler handler) {
  std::unique_ptr<DurableInput> in(new DurableInput());
  in->bus_ = std::move(bus);
  in->cfg_ = std::move(cfg);
  in->handler_ = std::move(handler);
  jsOptions o;
  jsOptions_Init(&o);
  auto js = NewContext(in->bus_->raw(), &o);
  if (!js) return base::Fail(js.error());
  in->js_ = *js;
  if (auto st = in->attach(/*first=*/true); !st) return base::Fail(st.error());
  in->checked_ = base::Clock::now();
  in->reader_ = std::thread([raw = in.get()] { raw->readLoop(); });
  return in;
}

DurableInput::~DurableInput() {
  Stop();
  // The consumer stays on the server: only the local subscription ends.
  if (sub_ != nullptr) natsSubscription_Destroy(sub_);
  if (js_ != nullptr) jsCtx_Destroy(js_);
}

void DurableInput::Stop() {
  stop_.Cancel();
  if (reader_.joinable()) reader_.join();
}

uint64_t DurableInput::resumeFrom() const {
  return notHandled_.empty() ? handledUpTo_ + 1 : std::min(*notHandled_.begin(), handledUpTo_ + 1);
}

base::Status DurableInput::attach(bool first) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kInputAPIWaitMs;
  jsErrCode code = jsErrCode(0);

  // The stream: the one found before, or one made since that captures the input.
  jsStreamInfo* si = nullptr;
  natsStatus s = js_GetStreamInfo(&si, js_, cfg_.Stream.c_str(), &o, &code);
  if (s != NATS_OK && code == JSStreamNotFoundErr && !first) {
    auto found = FindStreamOn(bus_->raw(), cfg_.Capture, std::chrono::milliseconds(kInputAPIWaitMs));
    if (!found) return base::Fail(found.error());
    cfg_.Stream = found->Name;
    code = jsErrCode(0);
    s = js_GetStreamInfo(&si, js_, cfg_.Stream.c_str(), &o, &code);
  }
  if (s != NATS_OK) return base::Fail(InputError(cfg_, s, code, "look up the stream"));
  const int64_t created = si->Created;
  jsStreamInfo_Destroy(si);
  if (!first && created != streamCreated_) {
    // A stream made anew: what it holds came after the old one went.
    handledUpTo_ = 0;
    notHandled_.clear();
  }
  streamCreated_ = created;

  // The consumer: kept when it is there, else made.
  jsConsumerInfo* ci = nullptr;
  code = jsErrCode(0);
  s = js_GetConsumerInfo(&ci, js_, cfg_.Stream.c_str(), cfg_.Durable.c_str(), &o, &code);
  if (s == NATS_OK) {
    // What it delivered and had acknowledged before this run counts as handled.
    if (first) handledUpTo_ = ci->NumAckPending == 0 ? ci->Delivered.Stream : ci->AckFloor.Stream;
    jsConsumerInfo_Destroy(ci);
  } else if (s == NATS_NOT_FOUND && code == JSConsumerNotFoundErr) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg_.Durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = kConsumerAckWaitNs;
    cc.FilterSubject = cfg_.Subject.c_str();
    if (first) {
      cc.DeliverPolicy = js_DeliverNew;
    } else {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = resumeFrom();
    }
    code = jsErrCode(0);
    s = js_AddConsumer(&ci, js_, cfg_.Stream.c_str(), &cc, &o, &code);
    if (s != NATS_OK) return base::Fail(InputError(cfg_, s, code, "make it"));
    if (first) handledUpTo_ = ci->Delivered.Stream;
    jsConsumerInfo_Destroy(ci);
  } else {
    return base::Fail(InputError(cfg_, s, code, "look it up"));
  }

  // A subscription bound to it: destroying it later leaves the consumer.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg_.Stream.c_str();
  so.Consumer = cfg_.Durable.c_str();
  natsSubscription* sub = nullptr;
  code = jsErrCode(0);
  s = js_PullSubscribe(&sub, js_, cfg_.Subject.c_str(), cfg_.Durable.c_str(), &o, &so, &code);
  if (s != NATS_OK) return base::Fail(InputError(cfg_, s, code, "read it"));
  sub_ = sub;
  return {};
}

void DurableInput::check() {
  checked_ = base::Clock::now();
  auto found = FindConsumerOn(bus_->raw(), cfg_.Stream, cfg_.Durable, std::chrono::milliseconds(kInputAPIWaitMs));
  // A stream that is gone takes its consumers along.
  const bool stream_gone = !found && base::As<StreamMissing>(found.error()) != nullptr;
  const bool gone = (found && !found->has_value()) || stream_gone;
  if (!gone) return;  // there, or the server cannot tell now (a reconnect, an election)
  logging::L().Warn(stream_gone ? "durable input lost its stream; making its consumer again once a stream is back"
                                : "durable input lost its consumer; making it again",
                    {logging::Str("consumer", cfg_.Durable), logging::Str("stream", cfg_.Stream),
                     logging::Int("resume_sequence", int64_t(resumeFrom()))});
  natsSubscription_Destroy(sub_);
  sub_ = nullptr;
}

bool DurableInput::deliver(natsMsg* m) {
  Message msg;
  msg.Subject = natsMsg_GetSubject(m);
  const char* data = natsMsg_GetData(m);
  msg.Data.assign(data != nullptr ? data : "", size_t(natsMsg_GetDataLength(m)));
  msg.Headers = AllHeaders(m);
  Delivery d;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta != nullptr) {
    d.StoredAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(meta->Timestamp)));
    d.StreamSequence = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
  } else {
    d.StoredAt = std::chrono::system_clock::now();
  }
  auto done = std::make_shared<bool>(false);
  d.Ack = [m, done]() -> base::Status {
    if (*done) return {};
    jsOptions ao;
    jsOptions_Init(&ao);
    ao.Wait = kAckWaitMs;
    jsErrCode ack_code = jsErrCode(0);
    natsStatus as = natsMsg_AckSync(m, &ao, &ack_code);
    if (as != NATS_OK) return base::Fail(JSError(as, ack_code, "acknowledge input message"));
    *done = true;
    return {};
  };
  const bool taken = handler_(msg, d);
  if (d.StreamSequence != 0) {
    if (taken) {
      notHandled_.erase(d.StreamSequence);
      handledUpTo_ = std::max(handledUpTo_, d.StreamSequence);
    } else {
      notHandled_.insert(d.StreamSequence);
    }
  }
  return taken;
}

void DurableInput::readLoop() {
  auto pause = kHealFirstPause;
  std::string last_failure;
  while (!stop_.Done()) {
    if (sub_ == nullptr) {
      if (auto st = attach(/*first=*/false); !st) {
        // Told once per kind of failure; the attempts go on meanwhile.
        const bool is_new = st.error().message() != last_failure;
        last_failure = st.error().message();
        logging::L().Log(is_new ? logging::Level::Warn : logging::Level::Debug,
                         "durable input cannot make its consumer yet; trying again",
                         {logging::Err(st.error()), logging::Int("retry_ms", pause.count())});
        (void)base::Sleep(stop_, pause);
        pause = std::min(pause * 2, kHealMaxPause);
        continue;
      }
      logging::L().Info("durable input serves again",
                        {logging::Str("consumer", cfg_.Durable), logging::Str("stream", cfg_.Stream)});
      pause = kHealFirstPause;
      last_failure.clear();
      checked_ = base::Clock::now();
    }
    natsMsgList list{nullptr, 0};
    jsErrCode code = jsErrCode(0);
    natsStatus s = natsSubscription_Fetch(&list, sub_, 16, kFetchWaitMs, &code);
    if (s == NATS_TIMEOUT) {
      if (base::Clock::now() - checked_ >= kConsumerCheckEvery) check();
      continue;
    }
    if (s != NATS_OK) {
      // The connection is down, the stream moves, or the consumer is gone.
      // Asked only on a connection that stands: down, the question would
      // just wait out its time while the reconnect may already be done.
      logging::L().Debug("durable input fetch failed", {logging::Str("error", natsStatus_GetText(s))});
      if (bus_->Connected()) check();
      (void)base::Sleep(stop_, std::chrono::milliseconds(kFetchWaitMs));
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      // The rest comes again after the ack wait.
      if (stop_.Done() || !deliver(list.Msgs[i])) break;
    }
    natsMsgList_Destroy(&list);
  }
}

}  // namespace mirn::natsbus
