/*
 * Works out how to sign in to an agent from its initialize result and the environment.
 * ParseAuthMethods reduces each offered method to its id and the variables it needs, and
 * ChooseAuthMethod takes that list and either checks the configured id or looks for the one method
 * whose variables are all set. IsAuthRequired separately recognises the error that asks for
 * sign-in. Nothing here keeps state between calls.
 */
#include "internal/agent/auth.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/base/text.hpp"
#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {

using nlohmann::json;

namespace {

// The ACP error code an agent answers with while it waits for sign-in.
constexpr int kAuthRequired = -32000;

// Adds the variables one object describes: `vars` (a list of {name,
// optional}) or a single name under one of the spellings agents use.
void AddVars(const json& obj, std::vector<std::string>& out) {
  // MethodVars passes in every value found under _meta, whatever its type, so non-objects are
  // ignored here.
  if (!obj.is_object()) return;
  if (auto vars = obj.find("vars"); vars != obj.end() && vars->is_array()) {
    for (const json& v : *vars) {
      if (!v.is_object()) continue;
      auto name = v.find("name");
      if (name == v.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      auto optional = v.find("optional");
      // Only a boolean true makes a variable optional; any other value leaves it required.
      if (optional != v.end() && optional->is_boolean() && optional->get<bool>()) continue;
      out.push_back(name->get<std::string>());
    }
  }
  for (const char* key : {"varName", "var_name", "envVar", "env_var", "env_var_name"}) {
    auto v = obj.find(key);
    if (v != obj.end() && v->is_string() && !v->get_ref<const std::string&>().empty())
      out.push_back(v->get<std::string>());
  }
}

std::vector<std::string> MethodVars(const json& m) {
  std::vector<std::string> out;
  AddVars(m, out);
  if (auto meta = m.find("_meta"); meta != m.end() && meta->is_object()) {
    AddVars(*meta, out);
    // Looks one level deeper, so {"_meta": {"x": {"envVar": "K"}}} yields K.
    for (const auto& [_, inner] : meta->items()) AddVars(inner, out);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The value of `name` in `env` (the last entry wins), or "".
std::string_view Lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string_view value;
  for (const std::string& e : env) {
    // The size test keeps the index in range, and the '=' test stops KEY from matching "KEYS=1". A
    // later "KEY=" overrides an earlier value with an empty one. The returned view points into
    // env.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = std::string_view(e).substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace

std::vector<AuthMethod> ParseAuthMethods(const json& init_result) {
  std::vector<AuthMethod> out;
  if (!init_result.is_object()) return out;
  auto methods = init_result.find("authMethods");
  if (methods == init_result.end() || !methods->is_array()) return out;
  for (const json& m : *methods) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    out.push_back(AuthMethod{id->get<std::string>(), MethodVars(m)});
  }
  return out;
}

std::string AuthMethodIDs(const std::vector<AuthMethod>& offered) {
  if (offered.empty()) return "none";
  std::string out;
  for (const AuthMethod& m : offered) {
    if (!out.empty()) out += ", ";
    out += m.ID;
  }
  return out;
}

// A configured id must match exactly, or the call fails and lists what is offered. Without one, an
// empty string in a successful result means there was no single clear choice: if two methods have
// all their variables set, ready is 2 and neither is picked.
base::Result<std::string> ChooseAuthMethod(const std::vector<AuthMethod>& offered, const std::string& wanted,
                                           const std::vector<std::string>& env) {
  if (!wanted.empty()) {
    for (const AuthMethod& m : offered) {
      if (m.ID == wanted) return wanted;
    }
    return base::Fail("auth_method " + base::Quote(wanted) +
                      " is not offered by the agent; it offers: " + AuthMethodIDs(offered));
  }
  std::string chosen;
  int ready = 0;
  for (const AuthMethod& m : offered) {
    // all_of is true for an empty list, so without this check a method that names no variables
    // would count as ready.
    if (m.EnvVars.empty()) continue;
    bool all_set =
        std::all_of(m.EnvVars.begin(), m.EnvVars.end(), [&](const std::string& v) { return !Lookup(env, v).empty(); });
    if (!all_set) continue;
    ++ready;
    chosen = m.ID;
  }
  return ready == 1 ? chosen : std::string();
}

bool IsAuthRequired(const base::Error& err) {
  const RPCError* rpc = base::As<RPCError>(err);
  if (!rpc || rpc->Code != kAuthRequired) return false;
  // -32000 is also used for other server errors: the message must say so too.
  return base::AsciiLower(rpc->Message).find("auth") != std::string::npos;
}

}  // namespace mirn::agent
