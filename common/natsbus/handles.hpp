// Owning handles for the NATS C client's objects, and the one place where a
// natsStatus becomes an Error.
#pragma once

#include <nats/nats.h>

#include <memory>

#include "common/base/error.hpp"

namespace mirn::natsbus {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};

using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// The client's error for a failed call that returned `s`: the calling
// thread's detailed last-error text when it belongs to `s`, else the
// status's generic text. Call right after the failed call, on its thread.
base::Error StatusError(natsStatus s);

}  // namespace mirn::natsbus
