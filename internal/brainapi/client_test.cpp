/*
 * Runs the client against a stub HTTP server and checks both what it sends and what it returns.
 * Make builds a client whose tokens come from a config file in a temporary directory; the tests
 * then script the stub's answers where the default ones do not serve. They cover a create followed
 * by a list, the exact text of errors, and the time limit on each call.
 */
#include "internal/brainapi/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::brainapi {
namespace {

// A real file-backed token source against the stand-in's token endpoint.
class ClientTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
  testsupport::TempDir dir;

  Client Make() {
    auto cfg = std::make_shared<usersession::Config>();
    cfg->BrainURL = stub.BaseURL();
    cfg->ClientID = "cli";
    cfg->AccessToken = "session-token";
    cfg->RefreshToken = "RT";
    // The file is written before the token source is made, which gets both its path and the same
    // configuration in memory.
    EXPECT_TRUE(usersession::SaveTo(dir / "config.json", *cfg));
    Client c;
    c.BaseURL = stub.BaseURL();
    c.Tokens = usersession::NewFileTokenSource(base::Context::Background(), dir / "config.json", cfg,
                                               {stub.BaseURL() + "/authorize", stub.BaseURL() + "/token"});
    return c;
  }
};

TEST_F(ClientTest, CreateThenListThroughTheBackend) {
  Client c = Make();
  types::ConversationCreateRequest req;
  req.Type = "acp";
  req.ACPBridge = "br-1";
  auto created = c.CreateConversation(base::Context::Background(), req);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->ID.empty());

  auto list = c.ListConversations(base::Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Conversations.size(), 1u);
  EXPECT_EQ(list->Conversations[0].ID, created->ID);
  EXPECT_EQ(list->Conversations[0].ACPBridge, "br-1");

  auto reqs = stub.Requests("/api/conversations");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // An exact comparison, so it also pins the member order and the absence of members that the
  // request left unset.
  EXPECT_EQ(reqs[0].body, R"({"type":"acp","acp_bridge":"br-1"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer session-token");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_TRUE(reqs[1].body.empty());
}

TEST_F(ClientTest, ErrorsComeBackUnprefixed) {
  Client c = Make();
  // The first answer has status 200 but a `type` that is not a text, so the list call fails in
  // decoding. The second is a plain 409, whose body must appear in the message. Neither message
  // may gain a prefix from the client.
  stub.Script(R"([{"path":"/api/conversations","status":200,"body":{"conversations":[{"type":false}]}},
                  {"path":"/api/conversations","status":409,"headers":{"Content-Type":"text/plain"},"body":"taken"}])");
  auto list = c.ListConversations(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "decode: member \"type\" is not a string");
  auto created = c.CreateConversation(base::Context::Background(), {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "mirn-brain returned HTTP 409: taken");

  // From here the stub accepts only the token "other", so the client's "session-token" is refused.
  stub.Configure(R"({"valid_access_tokens":["other"]})");
  list = c.ListConversations(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), brainclient::ErrUnauthorized));
}

// The overall limit ends a call whose answer is late: the backend here
// answers after ten seconds, each call may take 400 ms.
TEST_F(ClientTest, EachCallEndsAtItsOverallLimit) {
  Client c = Make();
  EXPECT_EQ(c.transport().httpClient(), std::chrono::milliseconds(60000)) << "the limit when the client sets none";
  c.HTTP = std::chrono::milliseconds(400);
  // With answers held back for 10 s and a limit of 400 ms, the bound of 8 s below tells the two
  // apart: a call that waited for the answer would exceed it, while a slow test machine still has
  // ample room.
  stub.Script(R"([{"path":"/api/conversations","method":"GET","delay":10,"body":{"conversations":[]}},
                  {"path":"/api/conversations","method":"POST","delay":10,"body":{"id":"late"}}])");
  struct Case {
    std::string name;
    std::function<base::Status()> call;
  } cases[] = {
      {"list",
       [&]() -> base::Status {
         auto r = c.ListConversations(base::Context::Background());
         // The value is dropped so that both calls, which return different types, fit the one
         // signature in Case.
         return r ? base::Status{} : base::Fail(r.error());
       }},
      {"create",
       [&]() -> base::Status {
         auto r = c.CreateConversation(base::Context::Background(), {});
         return r ? base::Status{} : base::Fail(r.error());
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto start = std::chrono::steady_clock::now();
    base::Status st = k.call();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << "the late answer was waited for";
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with("http: ")) << msg;
    EXPECT_NE(msg.find("timed out after"), std::string::npos) << msg;
    EXPECT_NE(msg.find("(overall limit)"), std::string::npos) << msg;
    EXPECT_LT(took, std::chrono::seconds(8)) << "the call outlived its limit";
  }
}

}  // namespace
}  // namespace mirn::brainapi
