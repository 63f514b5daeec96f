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
#include "internal/agent/translate.hpp"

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
  // The token counts the session/prompt answer reported (protocol 2 shows them).
  std::optional<acp::UpdatePayload> Usage;
};

// A session opened for a control message (Conn::OpenSession).
struct OpenedSession {
  std::string Cwd;
  std::vector<acp::UpdatePayload> State;  // its mode and config_options updates
};

class Conn;

// Starts the agent and performs the handshake, within `ctx` and the
// handshake bound. The rhythm of the agent's output goes to `observer`, the
// updates of sessions without a running turn to `sessions` (either may be
// null; both must outlive the Conn).
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, StreamObserver* observer,
                                         SessionObserver* sessions = nullptr);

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

  // What the agent's initialize answer said it is and can do.
  const AgentFacts& Facts() const { return facts_; }

  // Steering a session, for the bridge's control messages
  // (session_control.cpp). Each ends with `ctx`; errors read
  // "acp session/<method>: ..." or name what the agent does not offer.
  base::Status SetMode(const base::Context& ctx, const std::string& session_id, const std::string& mode_id);
  // `value` is raw JSON: a string (a select's value id) or a boolean. The
  // answer's configOptions, compact JSON ("" when it sent none).
  base::Result<std::string> SetConfigOption(const base::Context& ctx, const std::string& session_id,
                                            const std::string& config_id, const std::string& value);
  base::Result<acp::ControlResultPayload> ListSessions(const base::Context& ctx, const std::string& cwd,
                                                       const std::string& cursor);
  // Loads (or, when the agent offers only that, resumes) a session; the
  // history the agent replays meanwhile goes to `sink`, as a turn's updates
  // do. A session this connection has open already is loaded again (in its
  // working directory unless `cwd` is given) for its history; one that runs
  // a turn is refused. Resumed, it is not resumed again.
  base::Result<OpenedSession> OpenSession(const base::Context& ctx, const std::string& turn_id,
                                          const std::string& session_id, const std::string& cwd,
                                          std::shared_ptr<TurnSink> sink);
  // Closes the session where the agent offers session/close, and forgets it.
  base::Status CloseSession(const base::Context& ctx, const std::string& session_id);

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, const Config&, StreamObserver*,
                                                  SessionObserver*);
  struct sessionChoice {
    std::string id;
    bool created = false;
    std::string cwd;
    std::vector<acp::UpdatePayload> state;  // from the new or load answer
  };
  // Keeps what a session answer says of the session's modes, and returns
  // its state updates.
  std::vector<acp::UpdatePayload> sessionState(const std::string& session_id, const nlohmann::json& answer);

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
  AgentFacts facts_;                 // set in Dial, then read-only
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
