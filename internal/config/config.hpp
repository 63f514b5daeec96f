// The bridge configuration: mirn-acp.yaml in the configuration directory,
// overlaid by MIRN_ACP_ environment variables, reduced to one agent profile.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::config {

// The agent program to start.
struct AgentConfig {
  std::string Command;            // never empty after Load
  std::vector<std::string> Args;  // in order
  std::vector<std::string> Env;   // NAME=VALUE, after the inherited environment
  std::string AuthMethod;         // the ACP auth method to sign in with; may be empty
};

// Turns that run at once unless the file's max_turns says otherwise.
inline constexpr int kDefaultMaxTurns = 1024;

// How the bridge's bus traffic is carried: core NATS (at most once), or
// JetStream (stored, acknowledged, replayable; docs/DURABLE.md).
enum class DeliveryMode { Core, Durable };

// A prompt older than this when it reaches a durable bridge is answered
// with an error instead of running, unless the profile's max_prompt_age
// says otherwise.
inline constexpr std::chrono::seconds kDefaultMaxPromptAge{600};

// After a cancel, how long the agent has to end the turn before the bridge
// ends it itself (the profile's cancel_grace).
inline constexpr std::chrono::seconds kDefaultCancelGrace{5};

// How long session/new and session/load may take before the turn ends with
// an error (the profile's session_setup_timeout).
inline constexpr std::chrono::seconds kDefaultSessionSetup{60};

// The loaded, validated configuration of one bridge. Never changed after Load.
struct Config {
  std::string Profile;
  std::string BridgeID;    // non-empty, a valid subject token
  std::string DefaultCwd;  // may be empty
  AgentConfig Agent;
  std::string ConfigDir;            // the resolved configuration directory
  int MaxTurns = kDefaultMaxTurns;  // turns that run at once; more wait their turn
  DeliveryMode Delivery = DeliveryMode::Core;
  std::chrono::milliseconds MaxPromptAge = kDefaultMaxPromptAge;  // durable delivery only
  std::chrono::milliseconds CancelGrace = kDefaultCancelGrace;
  std::chrono::milliseconds SessionSetup = kDefaultSessionSetup;
  std::string NATSCredentials;  // a NATS user-credentials (.creds) file; none when empty
};

// One profile as the file declares it (after environment overrides).
struct profile {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string default_cwd;
  std::string bridge_id;
  std::string auth_method;
  std::string delivery;
  std::string max_prompt_age;
  std::string cancel_grace;
  std::string session_setup_timeout;
  std::string nats_credentials;
};

// "core" or "durable" (any case; empty is core).
base::Result<DeliveryMode> ParseDelivery(std::string_view text);
std::string_view DeliveryName(DeliveryMode d);

// A positive duration such as "10m", "90s", "1h30m" or "1500ms".
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Loads the configuration for `profile_name` (empty: the only profile) from
// `config_dir` (empty: $MIRN_CONFIG_DIR or the per-user default).
base::Result<Config> Load(const std::string& config_dir, const std::string& profile_name);

// Picks the profile: `want` exactly as typed, or the only one when `want` is
// empty. `path` is used in messages only.
base::Result<std::string> selectProfile(const std::map<std::string, profile>& profiles, const std::string& want,
                                        const std::string& path);

// The bridge id of a profile that sets none: "<profile or acp>-<host name or unknown>",
// with tab, space, '*', '.' and '>' replaced by '-'.
std::string DeriveBridgeID(std::string_view profile_name);

// DeriveBridgeID for a given host name ("" counts as unknown).
std::string DeriveBridgeIDForHost(std::string_view profile_name, std::string_view host);

}  // namespace mirn::config
