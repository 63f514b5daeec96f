// The bridge's handle on one live agent process: Dial starts the child and
// performs the handshake; Prompt runs turns on ACP sessions; Close ends it.
#pragma once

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
};

// The outcome of one turn.
struct PromptResult {
  std::string Answer;
  std::string SessionID;
  bool Created = false;
  std::string Cwd;
  std::string StopReason;
};

class Conn;

// Starts the agent and performs the initialize handshake. The child is
// killed when `ctx` ends. Events of running turns go to `emitter`, which the
// Conn holds weakly.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, std::shared_ptr<Emitter> emitter);

class Conn {
 public:
  ~Conn();  // kills and reaps the child if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Done: blocks until the connection to the child has ended (true) or ctx
  // ends first (false).
  bool WaitDone(const base::Context& ctx);
  bool IsDone() const;

  // Closes every session used on this child, then kills and reaps it.
  void Close();

  // Runs one turn: picks or creates the session, waits until no other turn
  // runs on it, sends the question, waits for the agent's answer. A turn
  // cancelled before it reached the agent ends with stop reason "cancelled".
  base::Result<PromptResult> Prompt(const base::Context& ctx, const std::string& turn_id, const acp::PromptPayload& p);

  // Stops the turn of `turn_id`, if any: a turn still waiting for its session
  // never starts; a running one has its permission requests withdrawn and
  // the agent is asked to stop it.
  void Cancel(const base::Context& ctx, const std::string& turn_id);

  // Hands the user's answer to the waiting permission request of `turn_id`.
  PermissionAnswer ResolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer);

  // The child's process id (for diagnostics and tests).
  int Pid() const;

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, const Config&, std::shared_ptr<Emitter>);
  struct sessionChoice {
    std::string id;
    bool created = false;
    std::string cwd;
  };

  Conn() = default;
  base::Result<sessionChoice> session(const base::Context& ctx, const acp::PromptPayload& p);
  base::Result<sessionChoice> newSession(const base::Context& ctx, const std::string& cwd);
  base::Status signIn(const base::Context& ctx, const nlohmann::json& init);
  void shutdown();

  Config cfg_;
  std::vector<AuthMethod> offered_;  // the agent's auth methods; set in Dial, then read-only
  std::unique_ptr<Process> cmd_;
  // Kills the child when the context given to Dial ends.
  std::optional<std::stop_callback<std::function<void()>>> kill_on_end_;
  // The client is declared before the connection: the connection's threads
  // use it, so it must be destroyed after them.
  std::unique_ptr<client> cl_;
  std::unique_ptr<Connection> conn_;

  std::mutex mu_;
  std::map<std::string, bool> loaded_;
  std::map<std::string, std::string> cwds_;
  // A turn in Prompt: its session (empty while it is being chosen) and the
  // context of its wait for that session, which Cancel ends.
  struct turnEntry {
    std::string session;
    base::Context wait;
  };
  std::map<std::string, turnEntry> turnSessions_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace mirn::agent
