// The start of every connection to the agent, the same for the bridge
// (Dial) and for doctor: the initialize request, then the sign-in with the
// profile's auth method, or with the one the environment is ready for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "internal/agent/auth.hpp"
#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {

// The params of the initialize request: protocol version 1, file reading
// and writing offered, no terminal.
inline constexpr std::string_view kInitializeParams =
    R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false}})";

struct Handshake {
  nlohmann::json Init;              // the agent's answer to initialize
  std::vector<AuthMethod> Offered;  // the auth methods it offers
  std::string SignedInWith;         // the auth method used; "" when none
};

// Sends initialize on `conn`, then signs in: with `wanted` when it is set,
// else with the one offered method whose variables `env` sets, if exactly
// one does; with neither, no authenticate is sent. The whole handshake has
// one bound, `limit`: an agent that never answers is not waited for.
// Errors read "acp initialize: ...", "acp authenticate: ..." (no such
// method offered) or "acp authenticate \"<id>\": ..." (the agent refused);
// past the bound, "...: the agent did not complete the handshake within
// <limit> ms: ...".
base::Result<Handshake> Greet(const base::Context& ctx, Connection& conn, const std::string& wanted,
                              const std::vector<std::string>& env, std::chrono::milliseconds limit);

// The agent's environment as it will see it: ours, then `profile_env`
// ("NAME=value" entries, the later winning).
std::vector<std::string> AgentEnv(const std::vector<std::string>& profile_env);

}  // namespace mirn::agent
