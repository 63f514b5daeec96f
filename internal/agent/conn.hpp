// The bridge's handle on one live agent process: Dial starts the child and
// performs the handshake; Prompt runs turns on ACP sessions; Close ends it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/acp/types.hpp"
#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "internal/agent/auth.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/jsonrpc.hpp"
#include "internal/agent/process.hpp"
#include "internal/agent/sink.hpp"

namespace mirn::agent {

// How to start the agent.
struct Config {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // NAME=value, added to the inherited environment
  std::string DefaultCwd;
  // The auth method to sign in with after initialize; empty: the one offered
  // method whose environment variables are set, if exactly one is.
  std::string AuthMethod;
  // How long the handshake (initialize, authenticate) may take.
  std::chrono::milliseconds Handshake{10000};
  // How long a write to the agent may make no progress (see Outbox).
  std::chrono::milliseconds WriteStall{30000};
  // How long the agent may take to answer session/new or session/load.
  std::chrono::milliseconds SessionSetup{60000};
  // How long the agent may take to end a turn after its cancel; then the
  // turn is cut (stop reason "cancelled") and its session free again.
  std::chrono::milliseconds CancelGrace{5000};
};

// How long Close lets the agent take for its sessions' close, and then to
// end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kCloseSessionsLimit{1000};
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

// The outcome of one turn.
struct PromptResult {
  std::string Answer;
  std::string SessionID;
  bool Created = false;
  std::string Cwd;
  std::string StopReason;
};

class Conn;

// Starts the agent and performs the handshake, within `ctx` and the
// handshake bound. The rhythm of the agent's output goes to `observer`
// (may be null), which must outlive the Conn.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, StreamObserver* observer);

class Conn {
 public:
  ~Conn();  // kills and reaps the child if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Done: blocks until the connection to the child has ended (true) or ctx
  // ends first (false).
  bool WaitDone(const base::Context& ctx);
  bool IsDone() const;

  // Why the connection ended (ErrConnClosed unless the agent stopped reading).
  base::Error EndReason() const;

  // Closes every session used on this child (bounded), asks the agent's
  // process group to end (SIGTERM), kills it after a grace period, and
  // reaps the child. Bounded: kCloseSessionsLimit + kTerminateGrace.
  void Close();

  // Runs one turn: picks or creates the session (bounded by SessionSetup),
  // begins the turn there, sends the question and waits for the agent's
  // answer; its events go to `sink`, which also collects the answer text.
  // When `cancel` ends: a turn still setting its session up ends at once,
  // one not yet sent never reaches the agent (stop reason "cancelled"); a
  // running one has its permission requests withdrawn and the agent is
  // asked to stop it, and its answer is awaited for CancelGrace, then the
  // turn is cut with stop reason "cancelled". When `ctx` ends the turn is
  // cut: the request is withdrawn and the context's error returned. Another
  // turn running on the chosen session is an error (the caller puts a
  // session's turns in line). `p.Question` is consumed. `chosen_session`,
  // when given, receives the session (SessionID, Created, Cwd) as soon as
  // it is chosen, also when the turn then fails.
  base::Result<PromptResult> Prompt(const base::Context& ctx, const base::Context& cancel, const std::string& turn_id,
                                    acp::PromptPayload& p, std::shared_ptr<TurnSink> sink,
                                    PromptResult* chosen_session = nullptr);

  // Hands the user's answer to the waiting permission request of `turn_id`.
  PermissionAnswer ResolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer);

  // The child's process id (for diagnostics and tests).
  int Pid() const;

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, const Config&, StreamObserver*);
  struct sessionChoice {
    std::string id;
    bool created = false;
    std::string cwd;
  };

  Conn() = default;
  // Both end with `ctx` (the turn's set-up context: its cancel and the
  // SessionSetup bound).
  base::Result<sessionChoice> session(const base::Context& ctx, const acp::PromptPayload& p);
  base::Result<sessionChoice> newSession(const base::Context& ctx, const std::string& cwd);
  // The error of a set-up call that failed.
  base::Error setupError(const base::Context& ctx, const char* what, const base::Error& err) const;
  void shutdown();
  // Withdraws the turn's permission requests and asks the agent to stop it.
  void cancelRunning(const std::string& session_id, const std::string& turn_id);

  Config cfg_;
  std::vector<AuthMethod> offered_;  // the agent's auth methods; set in Dial, then read-only
  std::unique_ptr<Process> cmd_;
  // The client is declared before the connection: the connection's threads
  // use it, so it must be destroyed after them.
  std::unique_ptr<client> cl_;
  std::unique_ptr<Connection> conn_;

  std::mutex mu_;
  std::map<std::string, std::string> loaded_;  // session id → its working directory
  bool closed_ = false;                        // guarded by mu_
};

}  // namespace mirn::agent
