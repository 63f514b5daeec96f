// What a bus handler receives and what a subscription is. Bus::SubscribeCore
// and Bus::SubscribeCoreReply are declared with Bus in natsbus.hpp.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/publish.hpp"

struct __natsSubscription;

namespace mirn::natsbus {

// One received message: the concrete subject, the body unchanged, and every
// header (empty when the message has none).
struct Message {
  std::string Subject;
  std::string Data;
  natsbus::Headers Headers;
};

// Handles one message of a SubscribeCore subscription; an error is logged.
using Handler = std::function<base::Status(const base::Context&, const Message&)>;

// Answers one request of a SubscribeCoreReply subscription with the returned
// bytes; an error is logged and nothing is answered.
using ReplyHandler = std::function<base::Result<std::string>(const base::Context&, const Message&)>;

// A live subscription. Close ends it; dropping the last reference without
// Close ends it too.
class Subscription {
 public:
  explicit Subscription(__natsSubscription* sub) : sub_(sub) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Unsubscribes and forgets the handle; does nothing once closed.
  base::Status Close();

 private:
  std::atomic<__natsSubscription*> sub_;
};

}  // namespace mirn::natsbus
