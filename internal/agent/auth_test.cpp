/*
 * Tests the sign-in helpers without starting an agent: literal JSON goes through ParseAuthMethods,
 * hand-built offers and environments through ChooseAuthMethod, and hand-built errors through
 * IsAuthRequired. The choice test is a table whose last column holds either the expected id or an
 * error text, so a new rule takes one more row. The tests share no state and can run in any order.
 */
#include "internal/agent/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/jsonrpc.hpp"

namespace mirn::agent {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// The shapes agents use to say which variable a method reads.
TEST(AuthTest, ParseAuthMethodsReadsEveryShape) {
  json init = json::parse(R"({"authMethods":[
    {"id":"chatgpt","name":"Login with ChatGPT"},
    {"type":"env_var","id":"openai-api-key","name":"Use OPENAI_API_KEY","vars":[{"name":"OPENAI_API_KEY"}]},
    {"type":"env_var","id":"pair","name":"two","vars":[{"name":"B_KEY"},{"name":"A_KEY"},{"name":"OPT","optional":true}]},
    {"id":"legacy","name":"old","varName":"LEGACY_KEY"},
    {"id":"meta","name":"m","_meta":{"api-key":{"env_var":"META_KEY"}}},
    {"id":"gemini-api-key","name":"key","_meta":{"api-key":{"provider":"google"}}},
    {"name":"no id"}, "junk", {"id":""}
  ]})");
  // Nine entries go in and six come out: the object without an id, the bare string and the empty
  // id are dropped. The indexes below rely on the rest keeping their order.
  auto got = ParseAuthMethods(init);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].ID, "chatgpt");
  EXPECT_TRUE(got[0].EnvVars.empty());
  EXPECT_THAT(got[1].EnvVars, ElementsAre("OPENAI_API_KEY"));
  // The input names B_KEY before A_KEY, so this pins the sorted order; OPT is optional and must
  // stay out.
  EXPECT_THAT(got[2].EnvVars, ElementsAre("A_KEY", "B_KEY"));
  EXPECT_THAT(got[3].EnvVars, ElementsAre("LEGACY_KEY"));
  EXPECT_THAT(got[4].EnvVars, ElementsAre("META_KEY"));
  // An api-key object that names no variable leaves the list empty but does not drop the method.
  EXPECT_TRUE(got[5].EnvVars.empty());
  // A wrongly typed authMethods and a null document both give an empty list instead of an
  // exception.
  EXPECT_TRUE(ParseAuthMethods(json::parse(R"({"authMethods":"x"})")).empty());
  EXPECT_TRUE(ParseAuthMethods(json()).empty());
}

TEST(AuthTest, ChooseAuthMethod) {
  // codex-acp's offer.
  std::vector<AuthMethod> codex = {
      {"chatgpt", {}}, {"codex-api-key", {"CODEX_API_KEY"}}, {"openai-api-key", {"OPENAI_API_KEY"}}};
  std::vector<AuthMethod> pair = {{"pair", {"A_KEY", "B_KEY"}}};
  struct Case {
    std::string name;
    std::vector<AuthMethod> offered;
    std::string wanted;
    std::vector<std::string> env;
    std::string want;  // the chosen id, or "error: <text>"
  };
  std::vector<Case> cases = {
      {"named and offered", codex, "chatgpt", {}, "chatgpt"},
      {"named wins over a ready variable", codex, "codex-api-key", {"OPENAI_API_KEY=k"}, "codex-api-key"},
      {"named but not offered",
       codex,
       "api-key",
       {},
       R"(error: auth_method "api-key" is not offered by the agent; it offers: chatgpt, codex-api-key, openai-api-key)"},
      {"named, agent offers nothing",
       {},
       "x",
       {},
       R"(error: auth_method "x" is not offered by the agent; it offers: none)"},
      {"one variable set", codex, "", {"HOME=/h", "OPENAI_API_KEY=k"}, "openai-api-key"},
      {"two methods ready: no choice", codex, "", {"OPENAI_API_KEY=k", "CODEX_API_KEY=k"}, ""},
      {"no variable set", codex, "", {"HOME=/h"}, ""},
      {"an empty value is unset", codex, "", {"OPENAI_API_KEY="}, ""},
      {"the later entry wins (profile after inherited)", codex, "", {"OPENAI_API_KEY=k", "OPENAI_API_KEY="}, ""},
      {"a prefix of the name does not count", codex, "", {"OPENAI_API_KEY_X=k"}, ""},
      {"all variables of a method must be set", pair, "", {"A_KEY=1"}, ""},
      {"all variables set", pair, "", {"A_KEY=1", "B_KEY=2"}, "pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseAuthMethod(c.offered, c.wanted, c.env);
    // The seven characters of the prefix are cut off and the rest is compared whole, which fixes
    // the wording and the order of the offered ids.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AuthTest, IsAuthRequired) {
  EXPECT_TRUE(IsAuthRequired(NewRPCError(-32000, "Authentication required")));
  // Context added by a caller must not hide the agent's answer.
  EXPECT_TRUE(IsAuthRequired(base::Wrap(NewRPCError(-32000, "Authentication required"), "acp session/new")));
  // Code and text must both match: -32000 with another message, another code that mentions auth,
  // and the right text without an RPC code are all refused.
  EXPECT_FALSE(IsAuthRequired(NewRPCError(-32000, "init refused")));
  EXPECT_FALSE(IsAuthRequired(NewRPCError(-32603, "Internal error: auth")));
  EXPECT_FALSE(IsAuthRequired(base::Error("Authentication required")));
}

}  // namespace
}  // namespace mirn::agent
