// Feeds the input as the agent's output through the JSON-RPC connection and
// the client that translates session updates: a turn is running on session
// "s1" and a prompt request (id 0) is waiting for its answer. Requests the
// agent makes are served except those that touch the disk or run programs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "common/base/context.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/jsonrpc.hpp"

using namespace mirn;

namespace {

// Accepts every event and encodes it, as the bridge would before publishing.
class DiscardEmitter : public agent::Emitter {
 public:
  base::Status Emit(const base::Context&, const std::string&, acp::MessageType,
                    const acp::AnyPayload& payload) override {
    std::visit(
        [](const auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) (void)acp::ToJSON(p);
        },
        payload);
    return {};
  }
};

// The client, minus file and terminal requests.
class SafeHandler : public agent::Handler {
 public:
  explicit SafeHandler(agent::client* c) : c_(c) {}
  bool FastNotification(const base::Context& ctx, std::string_view line) override {
    return c_->FastNotification(ctx, line);
  }
  void Notification(const base::Context& ctx, const std::string& method, const nlohmann::json& params) override {
    c_->Notification(ctx, method, params);
  }
  base::Result<nlohmann::json> Request(const base::Context& ctx, const std::string& method,
                                       const nlohmann::json& params) override {
    if (method.starts_with("fs/") || method.starts_with("terminal/")) {
      return base::Fail(agent::NewRPCError(agent::kMethodNotFound, "Method not found"));
    }
    return c_->Request(ctx, method, params);
  }

 private:
  agent::client* c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int to_agent[2], from_agent[2];
  if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) std::abort();

  auto emitter = std::make_shared<DiscardEmitter>();
  agent::client cl(emitter);
  cl.beginTurn("s1", "t1");
  SafeHandler handler(&cl);
  auto conn = std::make_unique<agent::Connection>(to_agent[1], from_agent[0], &handler);
  conn->Start();

  // Whatever the connection writes to the agent is read and dropped.
  int drain_fd = to_agent[0];
  std::thread drain([drain_fd] {
    char buf[4096];
    while (read(drain_fd, buf, sizeof buf) > 0) {
    }
  });
  // The pending prompt: its id is 0, the first request of the connection.
  // An answer may arrive before or after the call is registered; both are
  // paths a real agent can take.
  // The call ends when the connection does (end of input), so it needs no
  // deadline.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread caller([&] { (void)conn->Call(ctx, "session/prompt", R"({"sessionId":"s1"})"); });
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(from_agent[1], data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  close(from_agent[1]);
  conn->WaitDone(ctx);  // the end of input ends the connection
  caller.join();
  conn->Close();
  conn.reset();
  drain.join();
  close(drain_fd);
  (void)cl.endTurn("s1");
  return 0;
}
