// Sign-in with the agent: the auth methods an agent offers in its answer to
// initialize, and which one the bridge passes to `authenticate`.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.hpp"

namespace mirn::agent {

// One auth method the agent offers.
struct AuthMethod {
  std::string ID;
  // The environment variables the method reads its secret from, when the
  // agent says so; empty for methods that sign in some other way.
  std::vector<std::string> EnvVars;
};

// The authMethods of an initialize answer, in the agent's order. Entries
// without an id are skipped. The variables a method reads come from
// `"type": "env_var"` with `vars: [{name, optional}]` (required names only),
// an older `varName`, or the same members under `_meta` or one level below it.
std::vector<AuthMethod> ParseAuthMethods(const nlohmann::json& init_result);

// The method to sign in with: `wanted` when the agent offers it; with none
// wanted, the one offered method whose variables are all set (non-empty) in
// `env` ("NAME=value" entries), if exactly one is; else "" (no sign-in).
// A wanted method the agent does not offer is an error naming the offered ids.
base::Result<std::string> ChooseAuthMethod(const std::vector<AuthMethod>& offered, const std::string& wanted,
                                           const std::vector<std::string>& env);

// The offered ids joined by ", ", or "none".
std::string AuthMethodIDs(const std::vector<AuthMethod>& offered);

// Whether `err` is the agent's "Authentication required" answer (-32000 with
// a message about authentication).
bool IsAuthRequired(const base::Error& err);

}  // namespace mirn::agent
