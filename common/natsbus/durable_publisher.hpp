// Durable delivery's way out: publishing to JetStream with
// acknowledgements and resends, in order, on the process's one bus
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"

struct __jsCtx;
struct __natsStatistics;

namespace mirn::natsbus {

// Settings of a DurablePublisher; zero fields take their defaults.
struct DurablePublisherConfig {
  size_t Window = 0;                        // unacknowledged messages at most; default 256
  std::chrono::milliseconds AckWait{0};     // the client's wait for one acknowledgement; default 2 s
  std::chrono::milliseconds WindowWait{0};  // a publish waits this long for room; default 60 s
  // The oldest unacknowledged message waited this long: nothing more is
  // sent until the window was sent again from it; default AckWait / 4.
  std::chrono::milliseconds StallAfter{0};
};

// Publishes messages to JetStream with the header Nats-Msg-Id, keeps each
// until the stream acknowledges it, and sends again (same id, so the
// stream's duplicate window drops a copy it already stored) whatever was
// refused or not acknowledged, until it is.
//
// The stream stores the messages in the order they were handed over. A
// message is lost only together with those sent after it (a socket that
// died, a stream without a leader), so when one fails, stalls or the
// connection was interrupted, nothing new is sent: the window is sent
// again from its first unacknowledged message, first that one alone until
// the stream takes it, then the rest in order.
// Publishes wait while Window messages are unacknowledged.
class DurablePublisher {
 public:
  static base::Result<std::unique_ptr<DurablePublisher>> Start(std::shared_ptr<Bus> bus,
                                                               DurablePublisherConfig cfg = {});
  ~DurablePublisher();
  DurablePublisher(const DurablePublisher&) = delete;
  DurablePublisher& operator=(const DurablePublisher&) = delete;

  // Hands one message over; it is sent at once unless earlier ones are
  // being sent again. Messages are sent and stored in hand-over order.
  // Waits for room in the window until `ctx` ends or WindowWait passed.
  // Returns the message's place in that order, for WaitAcked.
  base::Result<uint64_t> Publish(const base::Context& ctx, std::string_view subject, std::string_view data,
                                 std::string_view header_name, std::string_view header_value, std::string_view msg_id);

  // Waits until the message handed over as `order` is acknowledged; false
  // when `ctx` ended, `deadline` passed or the publisher closed first.
  bool WaitAcked(const base::Context& ctx, uint64_t order, base::Clock::time_point deadline);

  // Messages not yet acknowledged.
  size_t Unacknowledged();

  // Waits until every message is acknowledged or `deadline`, then stops
  // sending again and ends every wait of Publish and WaitAcked. Returns
  // whether all were acknowledged.
  bool Close(base::Clock::time_point deadline);

 private:
  // One message as the client needs it: subject, header name, header value
  // and message id, each ended by a NUL, then the data; one allocation.
  class Message {
   public:
    Message(std::string_view subject, std::string_view header_name, std::string_view header_value,
            std::string_view msg_id, std::string_view data);
    const char* subject() const { return bytes_.c_str(); }
    const char* headerName() const { return bytes_.c_str() + headerNameAt_; }
    const char* headerValue() const { return bytes_.c_str() + headerValueAt_; }
    std::string_view msgID() const { return {bytes_.c_str() + msgIDAt_, dataAt_ - msgIDAt_ - 1}; }
    std::string_view data() const { return std::string_view(bytes_).substr(dataAt_); }
    bool hasHeader() const { return headerValueAt_ > headerNameAt_ + 1; }

    // The client's message of the latest send: its answer names it, so
    // that the answer is matched without reading the answer's headers.
    mutable std::atomic<const void*> lastSent{nullptr};

   private:
    std::string bytes_;
    size_t headerNameAt_, headerValueAt_, msgIDAt_, dataAt_;
  };
  struct Entry {
    std::shared_ptr<const Message> msg;  // null once acknowledged
    base::Clock::time_point sentAt{};
  };
  using Batch = std::vector<std::shared_ptr<const Message>>;

  DurablePublisher(std::shared_ptr<Bus> bus, DurablePublisherConfig cfg);
  friend struct PublisherCallbacks;
  // The stream's answer for one message, from the client's thread.
  // `sent` is the client's message the answer is for; `msg_id` reads its
  // id, needed only when it is not the latest send of a waiting message.
  void acked(const void* sent, const std::function<std::string()>& msg_id, bool ok, const char* why);
  // Hands one message to the client; without mu_.
  base::Status send(const Message& m);
  // Sends, in order, every entry not sent yet, unless a resend is under
  // way. Takes sendMu_.
  void flush();
  // Sends `batch` in order; stops at the first failure and asks for a
  // resend. Holds sendMu_, not mu_.
  void sendAll(const Batch& batch);
  // Under mu_: from now on nothing new is sent until the window went again.
  void needResend(const std::string& why);
  // Under mu_: whether the client reconnected since the last call (a
  // connection that is down now is seen by sendAll, before each message).
  bool interrupted();
  // Under mu_: whether the first unacknowledged message waits too long.
  bool stalled(base::Clock::time_point now) const;
  // Under mu_: whether the message handed over as `order` is acknowledged.
  bool isAcked(uint64_t order) const;
  void resendLoop();
  // Sends the first unacknowledged message alone and waits for its answer;
  // whether the stream took it. Called with `lock` held.
  bool probe(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Bus> bus_;
  DurablePublisherConfig cfg_;
  __jsCtx* js_ = nullptr;

  // Held while messages are handed to the client, so that they leave in
  // hand-over order; taken before mu_, never while waiting for room.
  std::mutex sendMu_;
  Batch batch_;                          // guarded by sendMu_: what flush sends, kept for its capacity
  std::mutex mu_;                        // guards everything below; never held while calling the client
  std::condition_variable_any changed_;  // an answer came: waiters for answers
  int answerWaiters_ = 0;                // told only while there are some
  // Room in the window, for publishers that found it full: told once it is
  // down to three quarters, so that a full window costs a wake-up per
  // quarter of it, not one per answer.
  std::condition_variable_any room_;
  int roomWaiters_ = 0;
  std::condition_variable resendWake_;  // a resend is due, or the publisher stops: the resender
  // The window by hand-over order: window_[0] is message first_, never
  // acknowledged; answers come in order, so an acknowledged message
  // behind it is rare (and keeps its place, not its message, until then).
  std::deque<Entry> window_;
  uint64_t first_ = 0;
  size_t ackedBehind_ = 0;   // acknowledged entries behind window_[0]
  uint64_t unsentFrom_ = 0;  // entries from this order on were not sent since the last resend began
  bool resending_ = false;   // a resend is due or under way: nothing new is sent
  uint64_t failures_ = 0;    // refusals and send errors so far
  uint64_t reconnects_ = 0;  // the client's reconnect count at the last send
  __natsStatistics* stats_ = nullptr;
  bool stopping_ = false;
  std::string lastError_;
  std::thread resender_;
};

}  // namespace mirn::natsbus
