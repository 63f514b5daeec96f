// The JSON-RPC 2.0 connection to the agent: one message per line over a pair
// of pipes.
//
// One reader thread polls the agent's output, the agent's exit and a
// wake-up. Notifications are handed to the handler on that thread, one at a
// time in arrival order; answers to our requests are handed back from the
// same thread, so a caller sees its answer only after every notification
// that arrived before it. Requests from the agent are handed to the handler
// on that thread too, with a Reply that it answers at once or keeps for
// later: no thread per request. Lines to the agent go through an Outbox
// (outbox.hpp). Lines that cannot be used are dropped; they never end the
// connection. The connection ends when the agent's output ends, when the
// agent process exits (even if something it started holds the pipe), when
// the agent stops reading, or on Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "internal/agent/outbox.hpp"

namespace mirn::agent {

// A JSON-RPC error answer, received from the agent or sent to it.
struct RPCError {
  int Code = 0;
  std::string Message;
  nlohmann::json Data;  // null when absent
};

// An error carrying an RPCError; its text is the message, then ": " and the
// data as compact JSON when there is data.
base::Error NewRPCError(int code, std::string message, nlohmann::json data = nullptr);

inline constexpr int kServerBusy = -32000;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The agent did not answer a cancelled request within its grace period.
extern const base::Error ErrCancelIgnored;

// The answer owed to the agent for one of its requests. Copies share it;
// the first Send counts, later ones do nothing. A Reply dropped unsent
// leaves the agent without an answer, so every path sends.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Ends when the agent withdraws the request ("$/cancel_request") or the
  // connection ends.
  const base::Context& context() const;

  // Sends the result, or the error: one carrying RPCError as it is, any
  // other as -32603 "Internal error" with data {"error": text}.
  void Send(base::Result<nlohmann::json> result) const;

  // For a large result encoded by the caller: `line` must start with
  // LinePrefix() and then hold the result's JSON; SendLine ends it. `hold`
  // is released once the line is written.
  std::string LinePrefix() const;
  void SendLine(std::string line, std::shared_ptr<void> hold = {}) const;

  // The same for every copy of one request's Reply.
  const void* id() const { return state_.get(); }

 private:
  std::shared_ptr<State> state_;
};

// Serves what the agent sends us. Every call runs on the reader thread and
// must not wait on the agent.
class Handler {
 public:
  virtual ~Handler() = default;
  // Handles a notification line without a full parse when it can; false
  // means the line is parsed and passed to Notification instead.
  virtual bool FastNotification(std::string_view line) = 0;
  // Before the lines of each block the reader reads.
  virtual void BlockRead() {}
  // When the agent's output is momentarily drained after one or more
  // lines: the end of a burst.
  virtual void Idle() {}
  virtual void Notification(const std::string& method, const nlohmann::json& params) = 0;
  // A request: answer through `reply`, now or later.
  virtual void Request(const std::string& method, nlohmann::json params, Reply reply) = 0;
  // The agent withdrew a request still unanswered ("$/cancel_request");
  // its reply's context has ended.
  virtual void Withdrawn(const Reply&) {}
};

// Limits of one connection.
struct Limits {
  std::chrono::milliseconds WriteStall{30000};  // see Outbox
  size_t OutboxBytes = size_t(8) << 20;
  size_t MaxIncoming = 2048;  // requests of the agent in flight; more are refused
};

class Connection {
 public:
  // Takes ownership of both pipe descriptors; `exit_fd` (a pidfd of the
  // agent, or -1) stays the caller's and must outlive the connection.
  // `handler` must outlive Close().
  Connection(int write_fd, int read_fd, int exit_fd, Handler* handler, Limits limits = {});
  ~Connection();  // Close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reader and the writer.
  void Start();

  // Sends a request whose params are the JSON text `params` and waits for the
  // answer. When `ctx` ends first the request is withdrawn and the context's
  // error returned; an error answer becomes an RPCError; the connection's
  // end reason (ErrConnClosed, ErrNotReading) when it ends first.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method, std::string_view params);

  // The same; when `cancel` ends while the answer is awaited, `on_cancel`
  // runs once on the calling thread (after the request went out) and the
  // wait goes on for `grace` at most: then the request is withdrawn and
  // ErrCancelIgnored returned.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method, std::string_view params,
                                    const base::Context& cancel, const std::function<void()>& on_cancel,
                                    std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  // Sends a notification whose params are the JSON text `params`; never
  // waits for room.
  base::Status Notify(std::string_view method, std::string_view params);

  // True once the connection has ended.
  bool IsDone() const;
  // Waits until the connection has ended (true) or `ctx` ends first (false).
  bool WaitDone(const base::Context& ctx);
  // Why it ended (ErrConnClosed unless the agent stopped reading).
  base::Error EndReason() const;

  // Ends the connection and joins the reader and the writer. Must not be
  // called from the handler.
  void Close();

  // What replies share with the connection (jsonrpc.cpp).
  struct Shared;

 private:
  struct PendingCall;

  enum class ReadState { kDrained, kMore, kEnded };
  void readLoop();
  // Reads and handles what the agent has written so far, up to a bound:
  // kDrained when nothing more is there now, kMore when the bound was
  // reached, kEnded at the end of its output.
  ReadState readAvailable(bool& burst);
  void handleLine(std::string_view line);
  void dispatch(nlohmann::json& msg);
  void deliver(int64_t id, nlohmann::json& msg);
  void startRequest(nlohmann::json id, const std::string& method, nlohmann::json params);
  void cancelIncoming(const nlohmann::json& params);
  void finish(const base::Error& why);

  Handler* handler_;
  int write_fd_;
  int read_fd_;
  int exit_fd_;
  int wake_fd_;  // eventfd: readable once Close() starts
  Limits limits_;
  std::shared_ptr<Shared> shared_;  // what replies use, and may outlive the connection
  std::thread reader_;

  // The reader's buffer of the agent's output.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
  size_t total_read_ = 0;
  bool skipping_ = false;  // inside a line longer than the maximum

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // done_ changes (each call has its own wake-up)
  bool done_ = false;
  bool closed_ = false;
  std::optional<base::Error> end_reason_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<PendingCall>> pending_;
};

}  // namespace mirn::agent
