// The checks of `doctor`, in the order they run. Each group reads what the
// earlier ones found from the shared State, adds its lines to the Report,
// and bounds its own waits (kCheckLimit; the agent's handshake, ping and
// discover take theirs from State::timing).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cmd/mirn-acp/doctor/report.hpp"
#include "cmd/mirn-acp/timing.hpp"
#include "common/usersession/config.hpp"
#include "common/usersession/discovery.hpp"
#include "common/usersession/tokensource.hpp"
#include "internal/config/config.hpp"

namespace mirn::cmd::doctor {

inline constexpr std::chrono::seconds kCheckLimit{5};

struct Options {
  std::string configDir;  // --config-dir, "" when not given
  std::string profile;    // --profile, "" when not given
  bool agent = false;     // --agent
  bool json = false;      // --json
};

class BusProbe;

// What the checks so far have established; empty where a check failed.
struct State {
  Options opts;
  Timing timing;                      // the limits that a test may shorten
  std::string configDir;              // resolved
  std::optional<config::Config> cfg;  // the bridge configuration
  std::string sessionPath;
  std::optional<usersession::Config> session;  // a loaded, logged-in session
  std::optional<usersession::OIDCConfig> oidc;
  std::shared_ptr<usersession::FileTokenSource> tokens;  // set when a token was had
  std::shared_ptr<BusProbe> bus;                         // an open bus connection

  State();
  ~State();
};

// config dir, mirn-acp.yaml and the profile, the agent command, default_cwd.
void checkConfig(State& st, Report& r);
// The session file: present, whole, mode, user, issuer, expiry, refresh token.
void checkSession(State& st, Report& r);
// Discovery, the issuer, and a token (refreshed and saved as serve would).
void checkIdentity(State& st, Report& r);
// Connect with the session's address, server name and version, permissions.
void checkBus(State& st, Report& r);
// Core or durable delivery; for durable, the stream for the bridge's subjects.
void checkDelivery(State& st, Report& r);
// The backend with the token, and this bridge's conversations.
void checkBackend(State& st, Report& r);
// The instance lock, ping for this bridge id, discover for this user.
void checkRunning(State& st, Report& r);
// Starts the agent, performs initialize, stops it (--agent only).
void checkAgent(State& st, Report& r);

}  // namespace mirn::cmd::doctor
