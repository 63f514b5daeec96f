// Helpers shared by the natsbus tests: a handler that records what it gets,
// and a bare C-client connection playing the other side of the bus.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus::testing {

// Collects the messages a handler receives.
class Inbox {
 public:
  // A handler that records each message and then returns `result`.
  static Handler Recorder(const std::shared_ptr<Inbox>& inbox, base::Status result = {}) {
    return [inbox, result](const base::Context&, const Message& m) {
      inbox->Add(m);
      return result;
    };
  }

  void Add(const Message& m) {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    cv_.notify_all();
  }

  // Waits (at most `limit`) until `n` messages have arrived.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }

  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// The owning handles of the C client's objects are the library's own.
using RawConn = ConnectionPtr;
using natsbus::MsgPtr;

// A plain C-client connection to `url`, or null.
inline RawConn RawConnect(const std::string& url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return nullptr;
  return RawConn(nc);
}

}  // namespace mirn::natsbus::testing
