#include "common/natsbus/durable_input.hpp"

#include <nats/nats.h>

#include <algorithm>

#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/jetstream.hpp"
#include "common/natsbus/js_api.hpp"

namespace mirn::natsbus {

namespace {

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
  in->reader_ = std::thread([raw = in.get()] {
    base::NameThisThread("durable-input");
    raw->readLoop();
  });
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
