/*
 * Opens the session with the agent by sending initialize and then, if an auth method is chosen
 * from the answer, authenticate; both calls block, so the connection's reader must already be
 * running to deliver the answers.
 */
#include "internal/agent/handshake.hpp"

#include "common/base/text.hpp"

extern char** environ;

namespace mirn::agent {

std::vector<std::string> AgentEnv(const std::vector<std::string>& profile_env) {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv(), so e is tested before *e.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), profile_env.begin(), profile_env.end());
  return env;
}

base::Result<Handshake> Greet(const base::Context& ctx, Connection& conn, const std::string& wanted,
                              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  // Both calls share this deadline: with a limit of 10000 ms, an initialize that takes 7000 leaves
  // authenticate 3000.
  const base::Context hs = base::Context::WithTimeout(ctx, limit);
  // A step's failure, named; past the bound (and not because `ctx` ended),
  // said to be that.
  auto failed = [&](const base::Error& err, const std::string& step) {
    if (!ctx.Done() && hs.Done()) {
      return base::Wrap(
          base::Error::WithCause(
              "the agent did not complete the handshake within " + std::to_string(limit.count()) + " ms", err),
          step);
    }
    return base::Wrap(err, step);
  };
  auto init = conn.Call(hs, "initialize", kInitializeParams);
  if (!init) return base::Fail(failed(init.error(), "acp initialize"));
  Handshake out;
  out.Init = std::move(*init);
  out.Offered = ParseAuthMethods(out.Init);
  auto method = ChooseAuthMethod(out.Offered, wanted, env);
  if (!method) return base::Fail(base::Wrap(method.error(), "acp authenticate"));
  if (method->empty()) return out;
  // Call splices params into its line as they are, so an unescaped quote in the method id would
  // break the JSON.
  std::string params = R"({"methodId":)";
  base::AppendJSONString(params, *method);
  params += '}';
  if (auto r = conn.Call(hs, "authenticate", params); !r) {
    return base::Fail(failed(r.error(), "acp authenticate " + base::Quote(*method)));
  }
  out.SignedInWith = std::move(*method);
  return out;
}

}  // namespace mirn::agent
