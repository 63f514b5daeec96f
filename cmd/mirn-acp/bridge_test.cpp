// The bridge's outbound side against a real nats-server: what it refuses and
// how a failed publish reads.
#include "cmd/mirn-acp/bridge.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/base/worker_pool.hpp"
#include "common/usersession/config.hpp"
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
    base::WorkerPool small_stack(1, 1);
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
