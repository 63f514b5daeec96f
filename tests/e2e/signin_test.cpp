// Sign-in with the agent through `serve`: the method the profile names or
// the one whose key is set, again after every redial, and the errors a user
// sees when the agent wants a sign-in the profile does not give.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "tests/support/bridge_env.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Offered by the test agent: a login without a key and a method reading
// MIRN_E2E_AGENT_KEY; session/new is refused until authenticate.
const char* kOffer = R"(ACP_TEST_AUTH_METHODS=[{"id":"login","name":"Login"},)"
                     R"({"type":"env_var","id":"key","name":"Key","vars":[{"name":"MIRN_E2E_AGENT_KEY"}]}])";
const char* kSecret = "sk-e2e-5d1e0b7a44";

// The profile lines of the test agent with `env` entries (single-quoted YAML)
// and an optional auth_method.
std::string Profile(const BridgeEnv& env, const std::vector<std::string>& extra, const std::string& auth_method) {
  std::ostringstream y;
  y << "    command: node\n    args: ['" << MIRN_TEST_SOURCE_DIR << "/tests/agent/agent.mjs']\n";
  y << "    env: ['ACP_TEST_LOG=" << env.agentLog() << "', 'ACP_TEST_REQUIRE_AUTH=1', '" << kOffer << "'";
  for (const auto& e : extra) y << ", '" << e << "'";
  y << "]\n";
  if (!auth_method.empty()) y << "    auth_method: " << auth_method << "\n";
  return y.str();
}

std::vector<std::string> AuthenticateIds(const BridgeEnv& env) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(env.agentLog()));
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == "authenticate") out.push_back(j["params"].value("methodId", ""));
  }
  return out;
}

TEST(SignIn, KeyInProfileEnvSignsInAutomaticallyAndAgainAfterRedial) {
  BridgeEnv env;
  env.secrets().Add(kSecret);
  env.WriteConfig(Profile(env, {std::string("MIRN_E2E_AGENT_KEY=") + kSecret}, ""));
  auto child = env.StartServing();
  ASSERT_TRUE(child);

  env.SendPrompt("c1", "t1", "say hi");
  json first = env.WaitResult("t1");
  ASSERT_FALSE(first.is_null()) << ReadFile(env.logPath());
  EXPECT_EQ(first["payload"]["answer"], "hi") << first.dump();

  env.SendPrompt("c1", "t2", "crash");
  ASSERT_FALSE(env.WaitResult("t2").is_null());
  ASSERT_TRUE(env.WaitLog("acp: agent reconnected", 1, 20s));
  env.SendPrompt("c1", "t3", "say again");
  json third = env.WaitResult("t3");
  ASSERT_FALSE(third.is_null());
  EXPECT_EQ(third["payload"]["answer"], "again") << third.dump();

  EXPECT_EQ(AuthenticateIds(env), (std::vector<std::string>{"key", "key"}));
  auto signed_in = env.LogWith("acp: signed in");
  ASSERT_EQ(signed_in.size(), 2u);
  EXPECT_EQ(signed_in[0]["auth_method"], "key");
  EXPECT_EQ(signed_in[0]["chosen_by"], "environment");
  child->Signal(SIGTERM);
  EXPECT_TRUE(child->Wait(20s).has_value());
}

TEST(SignIn, ProfileMethodAndItsErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_env;
    std::string auth_method;
    std::string want_answer;  // or, with want_error, a failure result containing it
    std::string want_error;
  } cases[] = {
      {"the profile's method", {}, "login", "hi", ""},
      {"no method and no key: the result says how to sign in",
       {},
       "",
       "",
       "acp session/new: Authentication required; the agent wants sign-in: set auth_method in the profile to one "
       "of login, key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteConfig(Profile(env, c.extra_env, c.auth_method));
    auto child = env.StartServing();
    ASSERT_TRUE(child);
    env.SendPrompt("c1", "t1", "say hi");
    json result = env.WaitResult("t1");
    ASSERT_FALSE(result.is_null()) << ReadFile(env.logPath());
    if (c.want_error.empty()) {
      EXPECT_EQ(result["payload"]["answer"], c.want_answer) << result.dump();
    } else {
      EXPECT_FALSE(result.contains("payload"));
      EXPECT_NE(result.value("error", "").find(c.want_error), std::string::npos) << result.dump();
    }
    child->Signal(SIGTERM);
    EXPECT_TRUE(child->Wait(20s).has_value());
  }
}

TEST(SignIn, MethodTheAgentDoesNotOfferStopsServe) {
  BridgeEnv env;
  env.WriteConfig(Profile(env, {}, "api-key"));
  RunResult r = env.Run("serve", {}, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 1);
  auto failed = env.LogWith("command failed");
  ASSERT_EQ(failed.size(), 1u) << ReadFile(env.logPath());
  EXPECT_NE(failed[0]
                .value("error", "")
                .find(R"(acp authenticate: auth_method "api-key" is not offered by the agent; it offers: login, key)"),
            std::string::npos)
      << failed[0].dump();
}

}  // namespace
}  // namespace mirn::testsupport
