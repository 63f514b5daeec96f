// The bridge against a real nats-server: a prompt's way to its result, what
// it refuses, and how a failed publish reads.
#include "cmd/mirn-acp/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "common/base/worker_pool.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "common/usersession/config.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::cmd {
namespace {

struct BridgeFixture {
  testsupport::NatsServer nats;
  testsupport::TempDir dir;
  std::shared_ptr<bridge> b;
  std::shared_ptr<mirnSession> session;

  BridgeFixture() {
    auto record = std::make_shared<usersession::Config>();
    record->AccessToken = "access-1";
    record->UserID = "u1";
    auto saved = usersession::SaveTo(dir / "config.json", *record);
    EXPECT_TRUE(saved);
    session = std::make_shared<mirnSession>();
    session->userID = "u1";
    session->tokens = usersession::NewFileTokenSource(base::Context::Background(), dir / "config.json", record, {});
    natsbus::Config bus_cfg;
    bus_cfg.URL = nats.URL();
    auto bus = natsbus::Connect(bus_cfg);
    EXPECT_TRUE(bus);
    session->bus = *bus;
    auto cfg = std::make_shared<config::Config>();
    cfg->Profile = "test";
    cfg->BridgeID = "b1";
    b = std::make_shared<bridge>(session, cfg);
  }
  ~BridgeFixture() { session->bus->Close(); }
};

// A prompt is registered under its turn id at once, runs on the pool, and
// ends with one result on its own conversation's subject, with the bearer
// token; then the turn is forgotten, so a later cancel finds nothing.
TEST(BridgeTest, APromptWithoutAnAgentEndsWithAFailureResultAndIsForgotten) {
  testsupport::LogCapture logs;
  BridgeFixture f;
  auto platform = natsbus::testing::RawConnect(f.nats.URL());
  ASSERT_TRUE(platform);
  natsSubscription* raw_sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_sub, platform.get(), "mirn.acp.u1.b1.*.result"), NATS_OK);
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> sub(raw_sub, natsSubscription_Destroy);
  ASSERT_EQ(natsConnection_Flush(platform.get()), NATS_OK);

  f.b->handle({"mirn.acp.u1.b1.c7.input",
               R"({"message_id":"m1","turn_id":"t1","type":"prompt","payload":{"question":"hi"}})",
               {}});
  natsMsg* raw_msg = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&raw_msg, sub.get(), 10000), NATS_OK) << "no result";
  natsbus::MsgPtr msg(raw_msg);
  EXPECT_STREQ(natsMsg_GetSubject(msg.get()), "mirn.acp.u1.b1.c7.result");
  const char* auth = nullptr;
  ASSERT_EQ(natsMsgHeader_Get(msg.get(), "Authorization", &auth), NATS_OK);
  EXPECT_STREQ(auth, "Bearer access-1");
  auto envelope =
      nlohmann::json::parse(std::string(natsMsg_GetData(msg.get()), size_t(natsMsg_GetDataLength(msg.get()))));
  EXPECT_EQ(envelope["type"], "result");
  EXPECT_EQ(envelope["turn_id"], "t1");
  EXPECT_EQ(envelope["error"], "no agent connection");

  ASSERT_TRUE(logs.WaitFor("turn failed"));
  ASSERT_TRUE(testsupport::Eventually([&] { return f.b->findTurn("t1") == nullptr; })) << "the ended turn stays";
  f.b->handle({"mirn.acp.u1.b1.c7.input", R"({"message_id":"m2","turn_id":"t1","type":"cancel"})", {}});
  EXPECT_TRUE(logs.WaitFor("cancel for no running turn; dropping"));
}

TEST(BridgeTest, PublishOnAClosedBusNamesTheResultSubject) {
  BridgeFixture f;
  f.session->bus->Close();
  Outbound out(f.session->bus, f.session->tokens);
  Route route{"c9", "", "mirn.acp.u1.b1.c9.result", "t1"};
  auto st = out.Publish(route, acp::TypeResult, acp::ResultPayload{"answer", "end_turn"}, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("publish mirn.acp.u1.b1.c9.result: publish core \"mirn.acp.u1.b1.c9.result\": "))
      << st.error().message();
}

// Bus input of any shape, however deeply nested, must be dropped (or its
// turn refused) on a thread with a small stack without exhausting it.
TEST(BridgeTest, DeeplyNestedInputIsDroppedOnATaskStack) {
  testsupport::LogCapture logs;
  BridgeFixture f;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  struct Case {
    std::string data;
    std::string drop;
  } cases[] = {
      {deep, "unmarshal envelope failed; dropping"},
      // Too deep for the envelope reader, but a prompt whose turn id can be read: refused.
      {R"({"type":"prompt","turn_id":"t1","payload":)" + deep + "}", "malformed prompt envelope; refusing the turn"},
      {R"({"type":"permission_response","turn_id":"t1","payload":{"permission_id":)" + deep_object + "}}",
       "unmarshal envelope failed; dropping"},
  };
  for (const Case& c : cases) {
    natsbus::Message msg{"mirn.acp.u1.b1.c1.input", c.data, {}};
    std::promise<void> done;
    base::WorkerPool small_stack("test", 1, 1);
    ASSERT_TRUE(small_stack.Submit([&] {
      f.b->handle(msg);
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(logs.WaitFor(c.drop)) << c.drop << "\n" << logs.Raw().substr(0, 2000);
  }
}

}  // namespace
}  // namespace mirn::cmd
