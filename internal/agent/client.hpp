// The client side of the agent protocol: serves everything the agent calls.
//
// Session updates of a running turn are translated into bus updates and
// handed to the Emitter; message text is collected as the turn's answer.
// Permission requests are published and wait for the user's answer, which
// comes back through resolvePermission. File requests are served from the
// local disk; terminal requests are refused.
#pragma once

#include <condition_variable>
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
#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {

// Receives the events of running turns. The bridge implements it.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual base::Status Emit(const base::Context& ctx, const std::string& turn_id, acp::MessageType type,
                            const acp::AnyPayload& payload) = 0;
  // The agent's reader took a new block of output; the updates it carries
  // follow. What is reused across one block's updates is renewed here.
  virtual void BlockRead() {}
  // The agent's output paused after a burst of session updates: updates
  // emitted may be held until now, and should not be held past it.
  virtual void Idle() {}
};

// "mirn-acp does not advertise the terminal capability".
extern const base::Error errNoTerminal;

// Collects a turn's answer text in arrival order.
struct strBuilder {
  std::string text;
  void Append(std::string_view part) { text.append(part); }
};

// What became of a user's answer to a permission request.
enum class PermissionAnswer {
  Delivered,   // the waiting request took it
  Unknown,     // no request of that turn waits under that id
  NotOffered,  // the option was not among those offered: the agent is told cancelled
};

// The largest file fs/read_text_file serves.
inline constexpr int64_t kMaxReadBytes = int64_t(64) << 20;

class client : public Handler {
 public:
  explicit client(std::weak_ptr<Emitter> emitter);

  // Handler: session/update lines of message chunks take a fast path.
  bool FastNotification(const base::Context& ctx, std::string_view line) override;
  void BlockRead() override;
  void Idle() override;
  void Notification(const base::Context& ctx, const std::string& method, const nlohmann::json& params) override;
  base::Result<nlohmann::json> Request(const base::Context& ctx, const std::string& method,
                                       const nlohmann::json& params) override;

  // Translates one session/update (its params) for the session's running
  // turn. Called one at a time, on the connection's reader thread.
  base::Status SessionUpdate(const base::Context& ctx, const nlohmann::json& params);

  // Publishes a permission request and waits for the user's answer or the
  // end of `ctx`; returns the ACP answer (selected or cancelled).
  nlohmann::json RequestPermission(const base::Context& ctx, const nlohmann::json& params);
  // Hands an answer to the waiting request with its permission id, when
  // that request belongs to `turn_id` and holds no answer yet.
  PermissionAnswer resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer);

  base::Result<nlohmann::json> ReadTextFile(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> WriteTextFile(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> CreateTerminal(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> TerminalOutput(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> ReleaseTerminal(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> WaitForTerminalExit(const base::Context& ctx, const nlohmann::json& params);
  base::Result<nlohmann::json> KillTerminal(const base::Context& ctx, const nlohmann::json& params);

  // From beginTurn to endTurn the session's updates belong to `turn_id`.
  // A session runs one turn at a time: while another turn runs on it,
  // beginTurn waits until that one ends. False when `wait` ended first; the
  // turn has then not begun.
  bool beginTurn(const std::string& session_id, const std::string& turn_id,
                 const base::Context& wait = base::Context::Background());
  // Ends the session's turn, withdraws its waiting permission requests and
  // returns its answer text.
  std::string endTurn(const std::string& session_id);
  // When `turn_id` runs on the session: withdraws its waiting permission
  // requests and returns true; false otherwise.
  bool cancelTurn(const std::string& session_id, const std::string& turn_id);
  std::optional<std::string> turnFor(std::string_view session_id);

 private:
  struct permissionSlot {
    std::string turnID;
    std::vector<std::string> offered;  // the option ids of the request
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<acp::PermissionResponsePayload> answer;
  };
  // The turn that runs on a session.
  struct runningTurn {
    std::string turnID;
    strBuilder answer;
    std::set<std::string> permissions;  // ids of its waiting permission requests
  };

  // Answers the turn's waiting permission requests as cancelled and forgets
  // them. Called with mu_ held.
  void withdrawPermissions(runningTurn& turn);

  base::Status messageChunk(const base::Context& ctx, std::string_view session_id, std::string_view text);
  base::Status emitUpdate(const base::Context& ctx, std::string_view session_id, acp::UpdatePayload update);

  std::weak_ptr<Emitter> emitter_;
  std::mutex mu_;
  std::condition_variable_any session_free_;               // a turn ended
  std::map<std::string, runningTurn, std::less<>> turns_;  // by session id
  std::map<std::string, std::shared_ptr<permissionSlot>> pending_;

  // Reused by the reader thread so a message chunk costs no allocation.
  std::string fast_session_;
  std::string fast_text_;
  std::string fast_key_;
  std::string chunk_turn_;
  acp::AnyPayload chunk_payload_;
};

// Builds the bus payload of a permission request from its ACP params.
acp::PermissionRequestPayload permissionRequest(const std::string& permission_id, const nlohmann::json& params);

// The lines of `content` from `line` (1-based; 0 or 1 mean the first) on,
// at most `limit` of them; absent means from the start / to the end.
std::string SliceLines(std::string_view content, std::optional<uint64_t> line, std::optional<uint64_t> limit);

}  // namespace mirn::agent
