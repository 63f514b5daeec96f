// Owning handles for the NATS C client's objects, and the one place where a
// natsStatus becomes an Error.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <mutex>
#include <vector>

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

// Published messages, freed in batches: the client hands every freed
// message to its collector thread, and a batch wakes it once instead of once
// per message. A batch holds at most kBatch messages and kMaxBytes of them.
struct SentMessages {
  static constexpr size_t kBatch = 128;
  static constexpr size_t kMaxBytes = 1 << 20;

  std::mutex mu;
  std::vector<natsMsg*> held;
  size_t heldBytes = 0;

  void Retire(natsMsg* m) {
    const size_t size = size_t(natsMsg_GetDataLength(m));
    if (size >= kMaxBytes) {
      natsMsg_Destroy(m);
      return;
    }
    std::vector<natsMsg*> batch;
    {
      std::lock_guard lock(mu);
      if (held.capacity() < kBatch) held.reserve(kBatch);
      held.push_back(m);
      heldBytes += size;
      if (held.size() < kBatch && heldBytes < kMaxBytes) return;
      batch.swap(held);
      heldBytes = 0;
    }
    for (natsMsg* msg : batch) natsMsg_Destroy(msg);
  }
  ~SentMessages() {
    for (natsMsg* msg : held) natsMsg_Destroy(msg);
  }
};

// The client's error for a failed call that returned `s`: the calling
// thread's detailed last-error text when it belongs to `s`, else the
// status's generic text. Call right after the failed call, on its thread.
base::Error StatusError(natsStatus s);

}  // namespace mirn::natsbus
