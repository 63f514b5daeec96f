#include "common/natsbus/jetstream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/natsbus/durable_publisher.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/jetstream.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::natsbus {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(SubjectCoversTest, Table) {
  struct Case {
    std::string filter, subject;
    bool covers;
  };
  // A wildcard in the subject needs a wildcard in the filter at that place: the three stars of
  // "mirn.acp.*.*.*.result" take u, b and the subject's own star.
  const Case cases[] = {
      {"mirn.acp.>", "mirn.acp.u.b.*.result", true},
      {"mirn.>", "mirn.acp.u.b.*.input", true},
      {">", "mirn.acp.u.b.*.input", true},
      {"mirn.acp.u.b.*.result", "mirn.acp.u.b.*.result", true},
      {"mirn.acp.*.*.*.result", "mirn.acp.u.b.*.result", true},
      {"mirn.acp.u.b.c.result", "mirn.acp.u.b.*.result", false},  // one conversation only
      {"mirn.acp.u.b.*.result", "mirn.acp.u.b.*.input", false},
      {"mirn.acp.u.b.*.input", "mirn.acp.u.b.>", false},
      {"mirn.acp.u.>", "mirn.acp.u", false},  // ">" needs one token more
      {"mirn.acp.u.b2.>", "mirn.acp.u.b.*.result", false},
      {"mirn.acp.u.b", "mirn.acp.u.b.*.result", false},
      {"mirn.acp.u.b.*.result.x", "mirn.acp.u.b.*.result", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubjectCovers(c.filter, c.subject), c.covers) << c.filter << " / " << c.subject;
  }
}

// What a request on a subject that a stream captures gets from the stream,
// against what bridges and other peers answer.
TEST(IsJetStreamAckTest, Table) {
  struct Case {
    std::string data;
    bool ack;
  };
  const Case cases[] = {
      {R"({"stream":"MIRN","seq":7})", true},
      {R"({"stream":"MIRN","domain":"hub","seq":1,"duplicate":true})", true},
      {R"({"stream":"MIRN","error":{"code":503,"err_code":10077,"description":"maximum messages exceeded"}})", true},
      {"", false},
      {"test", false},                                               // a bridge's ping answer: its profile
      {R"({"bridge_id":"b1","profile":"test","host":"h"})", false},  // a discover answer
      {R"({"stream":"MIRN"})", false},                               // neither stored nor refused
      {R"({"stream":"MIRN","seq":-1})", false},
      {R"({"stream":"MIRN","seq":"7"})", false},
      {R"({"stream":7,"seq":7})", false},
      {R"({"stream":"MIRN","seq":7,"profile":"x"})", false},  // a member no acknowledgement has
      {R"(["stream","seq"])", false},
      {R"({"stream":"MIRN","seq":7)", false},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(IsJetStreamAck(c.data), c.ack) << c.data;
}

// Records a failure and returns null instead of aborting, since ASSERT macros need a void
// function; callers must check the pointer. The 100 ms reconnect wait replaces the 2 s default, so
// an interrupted client retries soon.
std::shared_ptr<Bus> MustConnect(const std::string& url) {
  Config cfg;
  cfg.URL = url;
  cfg.ReconnectWait = 100ms;
  auto bus = Connect(cfg);
  EXPECT_TRUE(bus) << bus.error().message();
  return bus ? *bus : nullptr;
}

// A publisher whose connection breaks while it streams: messages lost with
// the socket are sent again, and the stream still holds every message once,
// in the order they were handed over.
TEST(DurablePublisherTest, TheStreamKeepsHandOverOrderWhenTheConnectionBreaksMidStream) {
  constexpr int kMessages = 6000;
  struct Case {
    std::string name;
    // Breaks the path between publisher and stream, and mends it.
    std::function<void(testsupport::NatsServer&, testsupport::TcpRelay&, Bus&)> disrupt;
  };
  const Case cases[] = {
      {"the connection is cut",
       [](testsupport::NatsServer&, testsupport::TcpRelay& relay, Bus& bus) {
         relay.Cut();
         // Resuming before the client has noticed the loss could let the case pass without a
         // disconnect.
         EXPECT_TRUE(Eventually([&] { return !bus.Connected(); }, 10s));
         relay.Resume();
       }},
      {"the server is killed and comes back on its store",
       [](testsupport::NatsServer& server, testsupport::TcpRelay&, Bus&) {
         server.Stop();
         // A failed ASSERT here leaves only this lambda, so the test still goes on to join the
         // producer.
         ASSERT_TRUE(server.Start());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so the directory outlives it and still holds the stream after a
    // restart.
    testsupport::TempDir store;
    testsupport::NatsServer server(testsupport::JetStreamArgs(store.path()));
    testsupport::TcpRelay relay(server.port());
    auto platform = MustConnect(server.URL());
    ASSERT_NE(platform, nullptr);
    testsupport::AddStream(*platform, "ORDER", {"order.>"});
    auto bus = MustConnect("nats://127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_NE(bus, nullptr);
    auto pub = DurablePublisher::Start(bus);
    ASSERT_TRUE(pub) << pub.error().message();

    std::atomic<int> handed{0};
    std::atomic<bool> failed{false};
    // Publish blocks while the window is full, so it needs its own thread for the test to mend the
    // path meanwhile.
    std::thread producer([&] {
      for (int i = 0; i < kMessages && !failed; ++i) {
        const std::string id = "m" + std::to_string(i);
        auto st =
            (*pub)->Publish(base::Context::Background(), "order.c1", R"({"i":)" + std::to_string(i) + "}", "", "", id);
        if (!st) failed = true;
        handed = i + 1;
      }
    });
    // The break comes after 2000 of 6000 messages. With the default window of 256, at least 1744
    // are acknowledged by then, and thousands are still to come.
    ASSERT_TRUE(Eventually([&] { return handed >= kMessages / 3; }, 30s));
    c.disrupt(server, relay, *bus);
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_TRUE((*pub)->Close(base::Clock::now() + 60s)) << "every message acknowledged";

    // The platform reads back what the stream holds.
    platform = MustConnect(server.URL());
    ASSERT_NE(platform, nullptr);
    auto stored = testsupport::ReadStream(
        *platform, "ORDER", "order.>", 1,
        [](const std::vector<testsupport::Stored>& got) { return got.size() >= size_t(kMessages); }, 30s);
    std::vector<size_t> got;
    // A payload without "i" becomes the largest size_t, which matches no hand-over number.
    for (const auto& s : stored) got.push_back(size_t(s.envelope.value("i", -1)));
    // Each message is at least 64 bytes on the wire (command, reply subject,
    // id header, payload).
    EXPECT_EQ(testsupport::StreamOrderFault(got, kMessages, testsupport::InClientWriteBuffer(64)), "");
    // The read's condition is already met at 6000 messages, so a surplus copy at the end may show
    // only in this count, as 6001.
    EXPECT_EQ(testsupport::StreamMessages(*platform, "ORDER"), uint64_t(kMessages));
  }
}

}  // namespace
}  // namespace mirn::natsbus
