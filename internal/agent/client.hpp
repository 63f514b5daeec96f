// The client side of the agent protocol: serves everything the agent calls.
//
// The client knows which turn runs on which agent session, and nothing else
// of a turn: session updates go to the turn (its TurnSink, sink.hpp), which
// collects its answer text; permission requests are put to the user through
// it and kept by it (no thread) until the user's answer, the turn's end or
// the agent's withdrawal. File requests run on a small pool of the client's
// own with a bound on the bytes in flight; terminal requests are refused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/base/worker_pool.hpp"
#include "internal/agent/jsonrpc.hpp"
#include "internal/agent/sink.hpp"

namespace mirn::agent {

// "mirn-acp does not advertise the terminal capability".
extern const base::Error errNoTerminal;

// The largest file fs/read_text_file serves.
inline constexpr int64_t kMaxReadBytes = int64_t(64) << 20;
// What file reads may hold at once, from the read to the written answer.
inline constexpr int64_t kReadBudgetBytes = int64_t(256) << 20;
// File requests: threads, and requests waiting for one.
inline constexpr size_t kFileThreads = 2;
inline constexpr size_t kMaxQueuedFileRequests = 64;

class ByteBudget;

class client : public Handler {
 public:
  // `observer` and `sessions` (either may be null) must outlive the client.
  explicit client(StreamObserver* observer, SessionObserver* sessions = nullptr);
  ~client() override;  // Stop()

  // Handler.
  bool FastNotification(std::string_view line) override;
  void BlockRead() override;
  void Idle() override;
  void Notification(const std::string& method, const nlohmann::json& params) override;
  void Request(const std::string& method, nlohmann::json params, Reply reply) override;
  void Withdrawn(const Reply& reply) override;

  // Translates one session/update (its params) for the session's running turn.
  void SessionUpdate(const nlohmann::json& params);

  // Puts a permission request to the user through the session's turn,
  // which keeps `reply` until the answer, its end, or the agent's withdrawal.
  void RequestPermission(const nlohmann::json& params, Reply reply);
  // Hands an answer to the waiting request with its permission id, when
  // that request belongs to the running turn `turn_id`.
  PermissionAnswer resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer);

  base::Result<nlohmann::json> ReadTextFile(const base::Context& ctx, const nlohmann::json& params,
                                            const Reply* reply = nullptr);
  base::Result<nlohmann::json> WriteTextFile(const base::Context& ctx, const nlohmann::json& params);

  // From beginTurn to endTurn the session's updates belong to `turn_id` and
  // go to `sink`. A session runs one turn at a time (the bridge puts its
  // turns in line): nothing begins while another runs there, or once the
  // client has stopped.
  enum class Begin { kBegun, kBusy, kStopped };
  Begin beginTurn(const std::string& session_id, const std::string& turn_id, std::shared_ptr<TurnSink> sink);
  // Ends the session's turn and withdraws its waiting permission requests.
  void endTurn(const std::string& session_id);
  // When `turn_id` runs on the session: withdraws its waiting permission
  // requests and returns true; false otherwise.
  bool cancelTurn(const std::string& session_id, const std::string& turn_id);

  // The modes a session's new, load or resume answer listed: a mode update
  // of that session repeats them. Forgotten with forgetSession.
  void rememberModes(const std::string& session_id, std::vector<acp::SessionMode> modes);
  void forgetSession(const std::string& session_id);

  // Answers every waiting request as cancelled and stops the file pool
  // (bounded); later requests are refused.
  void Stop();

 private:
  // The turn that runs on a session.
  struct runningTurn {
    std::string turnID;
    std::shared_ptr<TurnSink> sink;
  };

  void messageChunk(std::string_view session_id, std::string_view text);
  std::shared_ptr<TurnSink> sinkFor(std::string_view session_id);
  std::shared_ptr<const std::vector<acp::SessionMode>> modesOf(const std::string& session_id);
  std::shared_ptr<TurnSink> turnByID(const std::string& turn_id);
  void serveFile(const std::string& method, nlohmann::json params, Reply reply);

  StreamObserver* observer_;
  SessionObserver* sessions_;
  std::shared_ptr<ByteBudget> read_budget_;
  base::WorkerPool files_;

  std::mutex mu_;                                          // guards turns_, modes_ and stopped_
  std::map<std::string, runningTurn, std::less<>> turns_;  // by session id
  std::map<std::string, std::shared_ptr<const std::vector<acp::SessionMode>>> modes_;
  bool stopped_ = false;

  // Reused by the reader thread so a message chunk costs no allocation.
  std::string fast_session_;
  std::string fast_text_;
  std::string fast_key_;
};

// Builds the bus payload of a permission request from its ACP params.
acp::PermissionRequestPayload permissionRequest(const std::string& permission_id, const nlohmann::json& params);

// The lines of `content` from `line` (1-based; 0 or 1 mean the first) on,
// at most `limit` of them; absent means from the start / to the end.
std::string SliceLines(std::string_view content, std::optional<uint64_t> line, std::optional<uint64_t> limit);

}  // namespace mirn::agent
