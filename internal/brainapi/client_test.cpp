#include "internal/brainapi/client.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(reqs[0].body, R"({"type":"acp","acp_bridge":"br-1"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer session-token");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_TRUE(reqs[1].body.empty());
}

TEST_F(ClientTest, ErrorsComeBackUnprefixed) {
  Client c = Make();
  stub.Script(R"([{"path":"/api/conversations","status":200,"body":{"conversations":[{"type":false}]}},
                  {"path":"/api/conversations","status":409,"headers":{"Content-Type":"text/plain"},"body":"taken"}])");
  auto list = c.ListConversations(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "decode: member \"type\" is not a string");
  auto created = c.CreateConversation(base::Context::Background(), {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "mirn-brain returned HTTP 409: taken");

  stub.Configure(R"({"valid_access_tokens":["other"]})");
  list = c.ListConversations(base::Context::Background());
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), brainclient::ErrUnauthorized));
}

TEST_F(ClientTest, EachCallGetsSixtySecondsUnlessSet) {
  Client c = Make();
  EXPECT_EQ(c.transport().httpClient(), std::chrono::milliseconds(60000));
  c.HTTP = std::chrono::milliseconds(1500);
  EXPECT_EQ(c.transport().httpClient(), std::chrono::milliseconds(1500));
  EXPECT_EQ(c.transport().BaseURL, stub.BaseURL());
}

}  // namespace
}  // namespace mirn::brainapi
