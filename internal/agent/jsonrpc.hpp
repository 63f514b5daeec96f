// The JSON-RPC 2.0 connection to the agent: one message per line over a pair
// of pipes.
//
// One reader thread reads the agent's output. Notifications are handed to the
// handler on that thread, one at a time in arrival order; answers to our
// requests are handed back from the same thread, so a caller sees its answer
// only after every notification that arrived before it. Each incoming request
// runs on its own thread under a context that ends when the agent withdraws it
// ("$/cancel_request") or the connection ends. Lines that cannot be used are
// dropped; they never end the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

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

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The connection to the agent has ended.
extern const base::Error ErrConnClosed;

// Serves what the agent sends us.
class Handler {
 public:
  virtual ~Handler() = default;
  // Handles a notification line without a full parse when it can; false
  // means the line is parsed and passed to Notification instead.
  virtual bool FastNotification(const base::Context& ctx, std::string_view line) = 0;
  // Runs on the reader thread before the lines of each block it reads.
  virtual void BlockRead() {}
  // Runs on the reader thread when the agent's output is momentarily drained
  // after one or more lines: the end of a burst.
  virtual void Idle() {}
  // Runs on the reader thread; must not wait on the agent.
  virtual void Notification(const base::Context& ctx, const std::string& method, const nlohmann::json& params) = 0;
  // Runs on a thread of its own. An error carrying RPCError is sent as it
  // is; any other error as -32603 "Internal error" with data {"error": text}.
  virtual base::Result<nlohmann::json> Request(const base::Context& ctx, const std::string& method,
                                               const nlohmann::json& params) = 0;
};

class Connection {
 public:
  // Takes ownership of both descriptors. `handler` must outlive Close().
  Connection(int write_fd, int read_fd, Handler* handler);
  ~Connection();  // Close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the reader thread. When `owner` is given, each incoming request
  // holds it for as long as it runs, so the owner (and with it this
  // connection and its handler) outlives every request, and Close waits
  // for them a bounded time only.
  void Start(std::weak_ptr<const void> owner = {});

  // Sends a request whose params are the JSON text `params` and waits for the
  // answer. When `ctx` ends first the request is withdrawn and the context's
  // error returned; an error answer becomes an RPCError; ErrConnClosed when
  // the connection ends first.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method, std::string_view params);

  // Sends a notification whose params are the JSON text `params`.
  base::Status Notify(std::string_view method, std::string_view params);

  // True once the connection has ended (end of the agent's output, a read
  // error, or Close).
  bool IsDone() const;
  // Waits until the connection has ended (true) or `ctx` ends first (false).
  bool WaitDone(const base::Context& ctx);

  // Ends the connection and waits for the reader and for the request
  // threads: without an owner until they end, with one for at most
  // kCloseWait (the owner keeps what they use alive). Must not be called
  // from those threads.
  void Close();

  static constexpr std::chrono::seconds kCloseWait{3};

 private:
  struct PendingCall;
  struct Incoming {
    uint64_t seq;
    base::Context ctx;
  };

  void readLoop();
  void handleLine(std::string_view line);
  void dispatch(nlohmann::json& msg);
  void deliver(int64_t id, nlohmann::json& msg);
  void startRequest(nlohmann::json id, std::string method, nlohmann::json params);
  // Runs one incoming request and writes its answer; `ctx`, `method` and
  // `params` are released on return.
  void serveRequest(base::Context ctx, const std::string& key, std::string method, nlohmann::json params);
  void cancelIncoming(const nlohmann::json& params);
  void finish();
  base::Status writeLine(std::string_view line);

  Handler* handler_;
  int write_fd_;
  int read_fd_;
  int wake_fd_;        // eventfd: readable once Close() starts
  base::Context ctx_;  // ends when the connection ends; parent of incoming requests
  std::thread reader_;
  std::weak_ptr<const void> owner_;  // see Start
  bool has_owner_ = false;

  std::mutex write_mu_;  // one line at a time on the agent's input

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // done_ and live_requests_ changes
  bool done_ = false;
  bool closed_ = false;
  int64_t next_id_ = 0;
  uint64_t next_seq_ = 0;
  int live_requests_ = 0;
  std::map<int64_t, std::shared_ptr<PendingCall>> pending_;
  std::map<std::string, Incoming> incoming_;  // by the id's JSON text
};

}  // namespace mirn::agent
