// Shared pieces of the agent-connection tests: the SDK test agent, a
// recording Emitter and bounded contexts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/conn.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_agent.hpp"

namespace mirn::agent::testing {

using namespace std::chrono_literals;

// A context that ends after `d` and is cancelled when the value dies, so its
// timer thread never outlives the test.
struct Bounded {
  base::Context ctx;
  explicit Bounded(base::Clock::duration d = 60s) : ctx(base::Context::WithTimeout(base::Context::Background(), d)) {}
  ~Bounded() { ctx.Cancel(); }
};

struct Emitted {
  std::string turn;
  std::string type;
  acp::AnyPayload payload;
};

// Records every event; can fail and react to events.
class RecordingEmitter : public Emitter {
 public:
  base::Status Emit(const base::Context&, const std::string& turn_id, acp::MessageType type,
                    const acp::AnyPayload& payload) override {
    std::function<void(const Emitted&)> hook;
    bool fail;
    Emitted e{turn_id, std::string(type), payload};
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(e);
      hook = on_event;
      fail = fail_emit;
      cv.notify_all();
    }
    if (hook) hook(e);
    if (fail) return base::Fail("bus down");
    return {};
  }

  std::vector<Emitted> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::vector<acp::UpdatePayload> Updates() {
    std::vector<acp::UpdatePayload> out;
    for (const auto& e : Events()) {
      if (auto* u = std::get_if<acp::UpdatePayload>(&e.payload)) out.push_back(*u);
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Emitted> events;
  std::function<void(const Emitted&)> on_event;
  bool fail_emit = false;
};

inline std::string AgentScript() { return std::string(MIRN_TEST_SOURCE_DIR) + "/tests/agent/agent.mjs"; }

// The SDK test agent; `log` receives every message it gets.
inline Config AgentConfig(const std::string& log, std::vector<std::string> env = {}, std::string default_cwd = "") {
  Config cfg;
  cfg.Command = "node";
  cfg.Args = {AgentScript()};
  cfg.Env = std::move(env);
  if (!log.empty()) cfg.Env.push_back("ACP_TEST_LOG=" + log);
  cfg.DefaultCwd = std::move(default_cwd);
  return cfg;
}

// The methods the agent received, in order, with their params.
using testsupport::AgentMethods;
using testsupport::AgentTraffic;

// Polls `pred` for up to `limit`.
inline bool Eventually(const std::function<bool()>& pred, base::Clock::duration limit = 10s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace mirn::agent::testing
