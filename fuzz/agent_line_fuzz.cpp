// Feeds the input as the agent's output through the JSON-RPC connection and
// the client that translates session updates: a turn of a protocol-2
// conversation is running on session "s1" (its updates cut to fit a small
// bus message), one of a protocol-1 conversation on "s2", the updates of
// other sessions go where those outside a turn go, and a prompt request
// (id 1) is waiting for its answer. Requests the
// agent makes are served except those that touch the disk or run programs;
// permission requests wait until the turn ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/context.hpp"
#include "internal/agent/bound.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/jsonrpc.hpp"

using namespace mirn;

namespace {

// Accepts every event of the turn and encodes it, as the bridge would
// before publishing; permission questions are left waiting.
class DiscardSink : public agent::TurnSink {
 public:
  explicit DiscardSink(bool extended) : extended_(extended) {}
  bool Extended() const override { return extended_; }
  void Chunk(std::string_view text) override {
    acp::UpdatePayload chunk;
    chunk.Kind = acp::KindMessageChunk;
    chunk.Text = std::string(text);
    (void)acp::ToJSON(chunk);
  }
  void Update(const acp::UpdatePayload& update) override {
    if (!extended_) {
      (void)acp::ToJSON(update);
      return;
    }
    acp::UpdatePayload cut = update;
    if (agent::BoundUpdate(cut, 1024) && acp::ToJSON(cut).size() > 1024) std::abort();
  }
  base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) override {
    (void)acp::ToJSON(question);
    return {};
  }

 private:
  bool extended_;
};

// The updates of sessions that run no turn, encoded as the bridge would.
class DiscardSessions : public agent::SessionObserver {
 public:
  void OutsideTurn(const std::string&, const acp::UpdatePayload& update) override { (void)acp::ToJSON(update); }
};

// The client, minus file and terminal requests.
class SafeHandler : public agent::Handler {
 public:
  explicit SafeHandler(agent::client* c) : c_(c) {}
  bool FastNotification(std::string_view line) override { return c_->FastNotification(line); }
  void BlockRead() override { c_->BlockRead(); }
  void Idle() override { c_->Idle(); }
  void Notification(const std::string& method, const nlohmann::json& params) override {
    c_->Notification(method, params);
  }
  void Request(const std::string& method, nlohmann::json params, agent::Reply reply) override {
    if (method.starts_with("fs/") || method.starts_with("terminal/")) {
      return reply.Send(base::Fail(agent::NewRPCError(agent::kMethodNotFound, "Method not found")));
    }
    c_->Request(method, std::move(params), std::move(reply));
  }
  void Withdrawn(const agent::Reply& reply) override { c_->Withdrawn(reply); }

 private:
  agent::client* c_;
};

// Takes the rhythm of the output, as the bridge's batching would.
class DiscardObserver : public agent::StreamObserver {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int to_agent[2], from_agent[2];
  if (pipe2(to_agent, O_CLOEXEC) != 0 || pipe2(from_agent, O_CLOEXEC) != 0) std::abort();

  DiscardObserver observer;
  DiscardSessions sessions;
  agent::client cl(&observer, &sessions);
  if (cl.beginTurn("s1", "t1", std::make_shared<DiscardSink>(true)) != agent::client::Begin::kBegun) std::abort();
  if (cl.beginTurn("s2", "t2", std::make_shared<DiscardSink>(false)) != agent::client::Begin::kBegun) std::abort();
  SafeHandler handler(&cl);
  auto conn = std::make_unique<agent::Connection>(to_agent[1], from_agent[0], -1, &handler);
  conn->Start();

  // Whatever the connection writes to the agent is read and dropped.
  int drain_fd = to_agent[0];
  std::thread drain([drain_fd] {
    char buf[4096];
    while (read(drain_fd, buf, sizeof buf) > 0) {
    }
  });
  // The pending prompt: its id is 1, the first request of the connection.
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
  cl.endTurn("s1");
  cl.endTurn("s2");
  return 0;
}
