// Durable delivery's way in: reading a durable pull consumer of JetStream,
// one message at a time in stream order, and making the consumer again when
// it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"

struct __jsCtx;
struct __natsSubscription;
struct __natsMsg;

namespace mirn::natsbus {

// One message read from a durable consumer: when the stream stored it, and
// how to acknowledge it (once; later calls do nothing).
struct Delivery {
  std::chrono::system_clock::time_point StoredAt{};
  uint64_t StreamSequence = 0;
  std::function<base::Status()> Ack;
};

// Handles one message of a DurableInput; returns false to stop taking the
// rest of the fetched batch (they come again after the consumer's ack wait).
using DurableHandler = std::function<bool(const Message&, const Delivery&)>;

// Where a DurableInput reads.
struct DurableInputConfig {
  std::string Stream;   // the stream found at start
  std::string Subject;  // the consumer's filter subject
  std::string Durable;  // the consumer's name
  // The subjects a stream must capture to hold the input: a stream made
  // again under another name is found by them.
  std::vector<std::string> Capture;
};

// A durable pull consumer on one stream and filter subject, read by its own
// thread one message at a time in stream order. The consumer is created on
// first use (new messages only, explicit acks) and kept on the server.
//
// The reader looks at the consumer every few seconds. When it is gone
// (deleted, or with its stream), it says so at warn level and makes it
// again, with a growing pause between attempts while no stream captures the
// input: on the same stream it goes on after the last message it handled,
// so that what was stored meanwhile is delivered; on a stream made anew it
// starts at the stream's first message.
class DurableInput {
 public:
  static base::Result<std::unique_ptr<DurableInput>> Start(std::shared_ptr<Bus> bus, DurableInputConfig cfg,
                                                           DurableHandler handler);
  ~DurableInput();
  DurableInput(const DurableInput&) = delete;
  DurableInput& operator=(const DurableInput&) = delete;

  // Stops reading and joins the thread (within about one fetch wait).
  void Stop();

 private:
  DurableInput() = default;
  void readLoop();
  // Finds the stream, makes the consumer when it is missing and binds a
  // subscription to it. `first`: at start, when a new consumer takes only
  // new messages.
  base::Status attach(bool first);
  // Asks the server whether the consumer is still there; drops the
  // subscription (and says so) when it is not.
  void check();
  // Hands one fetched message to the handler; whether the handler took it.
  bool deliver(__natsMsg* m);
  // The stream sequence to make the consumer again from.
  uint64_t resumeFrom() const;

  std::shared_ptr<Bus> bus_;
  DurableInputConfig cfg_;
  DurableHandler handler_;
  __jsCtx* js_ = nullptr;
  // Owned by the reader thread once it runs.
  __natsSubscription* sub_ = nullptr;
  int64_t streamCreated_ = 0;      // the creation time of the stream the consumer is on
  uint64_t handledUpTo_ = 0;       // the highest stream sequence handled (or acknowledged before this run)
  std::set<uint64_t> notHandled_;  // sequences at or below it that the handler left for later
  base::Clock::time_point checked_{};
  base::Context stop_ = base::Context::WithCancel(base::Context::Background());
  std::thread reader_;
};

}  // namespace mirn::natsbus
