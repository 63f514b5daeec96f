/*
 * Runs a real bus against a real NATS server and checks what publishers and subscribers can
 * observe: bytes, headers, order, replies, log lines and error texts. Most tests follow one path:
 * subscribe with a handler that records into a shared inbox, publish through the same bus, wait
 * for a count, then inspect the copies. Delivery happens on other threads, so a test must wait
 * before it reads the inbox or the log. Proving that something did not arrive needs a later
 * message whose arrival shows that the server is past that point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/natsbus/natsbus.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nats_server.hpp"

namespace mirn::natsbus {
namespace {

using ::testing::HasSubstr;
using testing::Inbox;
using testing::MsgPtr;
using testing::RawConnect;
using ::testing::StartsWith;
using testsupport::LogCapture;
using testsupport::NatsServer;

// Gives each test its own server, bus and log capture, so subjects and log lines can't leak
// between tests. Members are destroyed in reverse order, so the bus reference goes before the
// server it talks to.
class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    Config cfg;
    cfg.URL = server_.URL();
    auto bus = Connect(cfg);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = *bus;
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and then bus_ may still be null.
    if (bus_) bus_->Close();
  }

  // Returns null after recording a failure, because ASSERT macros can't be used in a function that
  // returns a value. Callers must keep the handle in a local even if they never use it: dropping
  // the last reference ends the subscription.
  std::shared_ptr<Subscription> Subscribe(const std::string& subject, Handler h) {
    auto sub = bus_->SubscribeCore(ctx_, subject, std::move(h));
    EXPECT_TRUE(sub) << sub.error().message();
    return sub ? *sub : nullptr;
  }

  // Makes sure the server has seen the bus's subscriptions.
  void Sync() {
    // A request to ourselves round-trips through the server after the
    // subscriptions were sent, on the same connection.
    auto inbox = std::make_shared<Inbox>();
    auto sub = Subscribe("sync.probe", Inbox::Recorder(inbox));
    // A failed ASSERT here leaves only Sync; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(bus_->PublishCore(ctx_, "sync.probe", "x", nullptr));
    ASSERT_TRUE(inbox->WaitCount(1));
    ASSERT_TRUE(sub->Close());
  }

  // Makes header comparison independent of the order of names, while the order of values under a
  // name still counts.
  std::map<std::string, std::vector<std::string>> AsMap(const Headers& h) { return {h.begin(), h.end()}; }

  NatsServer server_;
  LogCapture log_;
  base::Context ctx_;
  std::shared_ptr<Bus> bus_;
};

TEST_F(PubSubTest, HeadersAndBodyArriveUnchanged) {
  // The explicit length is needed because the body starts with a zero byte, at which a plain C
  // string would end.
  const std::string binary_body("\x00\x01\xff{\"a\":1}\r\n", 11);
  struct Case {
    std::string name;
    // Kept optional so that a null pointer and a pointer to an empty map are both passed to
    // PublishCore; either must arrive as no headers.
    std::optional<Headers> sent;  // nullopt: no header map at all
    Headers want;
  };
  const std::vector<Case> cases = {
      {"authorization",
       Headers{{"Authorization", {"Bearer eyJ.abc.def"}}},
       {{"Authorization", {"Bearer eyJ.abc.def"}}}},
      {"no header map", std::nullopt, {}},
      {"empty header map", Headers{}, {}},
      {"several names and values",
       Headers{{"Authorization", {"Bearer t"}}, {"X-Multi", {"one", "two"}}},
       {{"Authorization", {"Bearer t"}}, {"X-Multi", {"one", "two"}}}},
  };
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("pub.headers", Inbox::Recorder(inbox));
  for (const Case& c : cases) {
    ASSERT_TRUE(bus_->PublishCore(ctx_, "pub.headers", binary_body, c.sent ? &*c.sent : nullptr)) << c.name;
  }
  ASSERT_TRUE(inbox->WaitCount(cases.size()));
  // One subscription delivers in publish order, so message i belongs to case i.
  auto got = inbox->Messages();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].Subject, "pub.headers");
    EXPECT_EQ(got[i].Data, binary_body);
    EXPECT_EQ(AsMap(got[i].Headers), AsMap(cases[i].want));
  }
}

TEST_F(PubSubTest, BufferedPublishesArriveInOrderWithTheirOwnBytesAndHeaders) {
  // Enough small messages to free several batches, and large ones between
  // them, with flushes requested at odd moments: nothing may be lost,
  // reordered or read after it was freed.
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("burst", Inbox::Recorder(inbox));
  Sync();
  const int kCount = 600;
  std::vector<std::string> bodies;
  for (int i = 0; i < kCount; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    // Indexes 7, 157, 307 and 457 get 614400 filler bytes, the others 0 to 39. Message 41, for
    // example, gets one 'p' (41 % 40 = 1, 41 % 26 = 15). Length, number and letter all vary, so
    // bytes taken from a neighbour would show.
    body.append(i % 150 == 7 ? size_t(600 << 10) : size_t(i % 40), char('a' + i % 26));
    Headers headers{{"Authorization", {"Bearer token-" + std::to_string(i)}}};
    ASSERT_TRUE(bus_->PublishCore(ctx_, "burst", body, &headers));
    if (i % 97 == 0) bus_->FlushSoon();
    bodies.push_back(std::move(body));
  }
  // Covers messages 583 to 599, which are published after the loop's last flush request at 582.
  bus_->FlushSoon();
  ASSERT_TRUE(inbox->WaitCount(kCount));
  auto got = inbox->Messages();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    // Stops at the first difference, since one lost or extra message would shift every later one.
    ASSERT_EQ(got[size_t(i)].Data, bodies[size_t(i)]) << "message " << i;
    // A missing header yields an empty list from the map's operator[], so the comparison fails
    // instead of crashing.
    EXPECT_EQ(AsMap(got[size_t(i)].Headers)["Authorization"],
              std::vector<std::string>{"Bearer token-" + std::to_string(i)});
  }
}

TEST_F(PubSubTest, OneHeaderPublishesArriveWholeAndReleaseWhatTheyTake) {
  // A large body handed over with its header, as a turn's result is: the
  // caller's string is emptied and the message arrives byte for byte.
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("taken", Inbox::Recorder(inbox));
  Sync();
  std::string body(size_t(700) << 10, 'x');
  // Breaks up the uniform filler so that a moved or repeated chunk changes the comparison. The
  // marks step through the alphabet by 11 (4093 % 26): 'a' at 0, 'l' at 4093, 'w' at 8186.
  for (size_t i = 0; i < body.size(); i += 4093) body[i] = char('a' + i % 26);
  // Copied first, because the publish below empties body.
  const std::string expected = body;
  ASSERT_TRUE(bus_->PublishCoreReleasing(ctx_, "taken", body, "Authorization", "Bearer t"));
  // Checks capacity rather than size: a cleared string can still hold its 700 KiB allocation.
  EXPECT_LT(body.capacity(), 64u) << "the payload is still held after the client copied it";
  // A refused publish releases nothing it did not take a copy of.
  std::string refused = "kept";
  // The space makes the subject invalid, so the call fails and the caller must still have its
  // payload.
  EXPECT_FALSE(bus_->PublishCoreReleasing(ctx_, "bad subject", refused, "Authorization", "Bearer t"));
  EXPECT_EQ(refused, "kept");
  // A token longer than the publisher's stack buffer for the texts.
  const std::string long_bearer = "Bearer " + std::string(3000, 'k') + "end";
  ASSERT_TRUE(bus_->PublishCore(ctx_, "taken", "second", "Authorization", long_bearer));
  bus_->FlushSoon();
  ASSERT_TRUE(inbox->WaitCount(2));
  auto got = inbox->Messages();
  EXPECT_EQ(got[0].Data, expected);
  EXPECT_EQ(AsMap(got[0].Headers)["Authorization"], std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(got[1].Data, "second");
  EXPECT_EQ(AsMap(got[1].Headers)["Authorization"], std::vector<std::string>{long_bearer});
}

TEST_F(PubSubTest, LoneBufferedPublishIsSentByFlushSoon) {
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("lone", Inbox::Recorder(inbox));
  Sync();
  // Nothing is published after this message, so no later traffic can carry it out; the flush
  // request has to.
  ASSERT_TRUE(bus_->PublishCore(ctx_, "lone", "one", nullptr));
  bus_->FlushSoon();
  ASSERT_TRUE(inbox->WaitCount(1));
  EXPECT_EQ(inbox->Messages()[0].Data, "one");
}

TEST_F(PubSubTest, WildcardSubscriptionSeesConcreteSubject) {
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("mirn.acp.u1.b1.*.input", Inbox::Recorder(inbox));
  ASSERT_TRUE(bus_->PublishCore(ctx_, "mirn.acp.u1.b1.c5.input", "{}", nullptr));
  // Published between the two matching messages, so a wrong match would sit between them in the
  // inbox and break the count and the second subject.
  ASSERT_TRUE(bus_->PublishCore(ctx_, "mirn.acp.u1.b2.c5.input", "{}", nullptr));  // another bridge
  ASSERT_TRUE(bus_->PublishCore(ctx_, "mirn.acp.u1.b1.c6.input", "{}", nullptr));
  ASSERT_TRUE(inbox->WaitCount(2));
  Sync();
  auto got = inbox->Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Subject, "mirn.acp.u1.b1.c5.input");
  EXPECT_EQ(got[1].Subject, "mirn.acp.u1.b1.c6.input");
}

TEST_F(PubSubTest, ReplySubscriptionAnswersHandlerBytesWithoutHeaders) {
  auto inbox = std::make_shared<Inbox>();
  auto sub = bus_->SubscribeCoreReply(ctx_, "mirn.acp.u1.b1.ping", [inbox](const base::Context&, const Message& m) {
    inbox->Add(m);
    return base::Result<std::string>("work");
  });
  ASSERT_TRUE(sub) << sub.error().message();
  // A separate connection plays the requester, so both request and answer cross the server.
  auto client = RawConnect(server_.URL());
  ASSERT_TRUE(client);
  natsMsg* raw = nullptr;
  ASSERT_EQ(natsConnection_RequestString(&raw, client.get(), "mirn.acp.u1.b1.ping", "hi", 5000), NATS_OK);
  // Takes ownership as soon as the request has succeeded, so a later failed assertion doesn't leak
  // the reply.
  MsgPtr reply(raw);
  EXPECT_EQ(std::string(natsMsg_GetData(raw), size_t(natsMsg_GetDataLength(raw))), "work");
  const char** keys = nullptr;
  int n = 0;
  EXPECT_EQ(natsMsgHeader_Keys(raw, &keys, &n), NATS_NOT_FOUND) << "the answer carries headers";
  ASSERT_TRUE(inbox->WaitCount(1));
  EXPECT_EQ(inbox->Messages()[0].Subject, "mirn.acp.u1.b1.ping");
  EXPECT_EQ(inbox->Messages()[0].Data, "hi");
}

TEST_F(PubSubTest, FailingReplyHandlerAnswersNothingAndLogsOnce) {
  auto sub = bus_->SubscribeCoreReply(ctx_, "mirn.acp.u1.discover", [](const base::Context&, const Message&) {
    return base::Result<std::string>(base::Fail("no bridge info"));
  });
  ASSERT_TRUE(sub);
  auto client = RawConnect(server_.URL());
  ASSERT_TRUE(client);
  natsMsg* raw = nullptr;
  // The timeout is the expected result and the full 300 ms is always spent, hence the short limit.
  EXPECT_EQ(natsConnection_RequestString(&raw, client.get(), "mirn.acp.u1.discover", "?", 300), NATS_TIMEOUT);
  MsgPtr reply(raw);
  // The warning is written on the delivery thread, independently of the requester's timeout, so it
  // is awaited before the lines are counted.
  ASSERT_TRUE(log_.WaitFor("core reply handler error"));
  auto lines = log_.WithMessage("core reply handler error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["error"], "no bridge info");
  EXPECT_EQ(lines[0]["subject"], "mirn.acp.u1.discover");
}

TEST_F(PubSubTest, MessageWithoutReplySubjectRunsReplyHandlerAndSendsNothing) {
  auto handled = std::make_shared<Inbox>();
  auto sub = bus_->SubscribeCoreReply(ctx_, "req.noreply", [handled](const base::Context&, const Message& m) {
    handled->Add(m);
    return base::Result<std::string>("answer");
  });
  ASSERT_TRUE(sub);
  // Everything that crosses the server.
  auto watcher = std::make_shared<Inbox>();
  auto all = Subscribe(">", Inbox::Recorder(watcher));
  Sync();
  ASSERT_TRUE(watcher->WaitCount(1));  // the sync probe
  std::string before_log = log_.Raw();
  // Two plain messages: the handler's second call starts only after the
  // first call, and whatever it would send, is over.
  ASSERT_TRUE(bus_->PublishCore(ctx_, "req.noreply", "1", nullptr));
  ASSERT_TRUE(bus_->PublishCore(ctx_, "req.noreply", "2", nullptr));
  ASSERT_TRUE(handled->WaitCount(2));
  ASSERT_TRUE(bus_->PublishCore(ctx_, "marker", "", nullptr));
  // Four messages are the probe, the two requests and the marker. An answer to the first request
  // would take a place before the marker and push it off index 3.
  ASSERT_TRUE(watcher->WaitCount(4));
  auto seen = watcher->Messages();
  EXPECT_EQ(seen[1].Subject, "req.noreply");
  EXPECT_EQ(seen[2].Subject, "req.noreply");
  EXPECT_EQ(seen[3].Subject, "marker") << "something was sent in answer";
  EXPECT_EQ(log_.Raw(), before_log);
}

TEST_F(PubSubTest, FailingHandlerLogsEachMessageAndKeepsSubscription) {
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("in.fail", Inbox::Recorder(inbox, base::Fail("bad envelope")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus_->PublishCore(ctx_, "in.fail", std::to_string(i), nullptr));
  ASSERT_TRUE(inbox->WaitCount(3));
  // Waits separately from the inbox: the handler records the message before it returns its error,
  // and the warning is logged only after that.
  ASSERT_TRUE(log_.WaitFor("core handler error", 3));
  for (const auto& line : log_.WithMessage("core handler error")) {
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["error"], "bad envelope");
    EXPECT_EQ(line["subject"], "in.fail");
  }
  // The fourth message shows that three failures in a row did not end the subscription.
  ASSERT_TRUE(bus_->PublishCore(ctx_, "in.fail", "after", nullptr));
  ASSERT_TRUE(inbox->WaitCount(4));
  EXPECT_EQ(inbox->Messages()[3].Data, "after");
}

TEST_F(PubSubTest, OneSubscriptionDeliversOneAtATimeInOrder) {
  constexpr int kMessages = 300;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("in.order", [&, inbox](const base::Context&, const Message& m) -> base::Status {
    // fetch_add returns the previous value, so anything but 0 means another call is still inside
    // the handler.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Lingers on numbers ending in 0, 60 of the 600 messages, to widen the window in which an
    // overlapping call would be caught.
    if (m.Data.back() == '0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inbox->Add(m);
    inside.fetch_sub(1);
    return {};
  });
  // Publishers on several threads; each thread's own messages keep their order.
  auto publish = [&](char tag) {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(bus_->PublishCore(ctx_, "in.order", std::string(1, tag) + std::to_string(i), nullptr));
    }
  };
  std::thread a(publish, 'a'), b(publish, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(inbox->WaitCount(2 * kMessages));
  EXPECT_FALSE(overlapped);
  std::map<char, int> next;
  for (const Message& m : inbox->Messages()) {
    // next holds the number due from each publisher, starting at 0. The arrivals a0, b0, a1
    // compare 0, 0 and 1; the interleaving of the two threads is left open.
    EXPECT_EQ(std::stoi(m.Data.substr(1)), next[m.Data[0]]++) << m.Data;
  }
  // The caller's context reaches the handler unchanged.
  auto ctx = base::Context::WithCancel(ctx_);
  ctx.Cancel();
  // -1 means the handler has not run, 0 that it saw a live context, 1 a cancelled one. The handler
  // shares ownership, so a late call still writes to valid memory.
  auto seen_done = std::make_shared<std::atomic<int>>(-1);
  auto sub2 = bus_->SubscribeCore(ctx, "in.ctx", [seen_done](const base::Context& c, const Message&) {
    *seen_done = c.Done() ? 1 : 0;
    return base::Status{};
  });
  ASSERT_TRUE(sub2);
  ASSERT_TRUE(bus_->PublishCore(ctx_, "in.ctx", "x", nullptr));
  // Polls for at most about 5 seconds.
  for (int i = 0; i < 1000 && *seen_done < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*seen_done, 1);
}

TEST_F(PubSubTest, ClosedSubscriptionStopsDelivering) {
  auto inbox = std::make_shared<Inbox>();
  auto sub = Subscribe("in.closed", Inbox::Recorder(inbox));
  ASSERT_TRUE(bus_->PublishCore(ctx_, "in.closed", "1", nullptr));
  ASSERT_TRUE(inbox->WaitCount(1));
  ASSERT_TRUE(sub->Close());
  EXPECT_TRUE(sub->Close()) << "second Close";
  ASSERT_TRUE(bus_->PublishCore(ctx_, "in.closed", "2", nullptr));
  // The probe follows message 2 on the same connection, so once it returns the server has already
  // dealt with that message.
  Sync();
  EXPECT_EQ(inbox->Messages().size(), 1u);
}

TEST_F(PubSubTest, RefusedOperationsNameTheSubject) {
  // Two adjacent dots leave an empty token, which makes the subject invalid.
  auto bad = bus_->SubscribeCore(ctx_, "a..b", Inbox::Recorder(std::make_shared<Inbox>()));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("subscribe core \"a..b\": "));
  auto bad_reply = bus_->SubscribeCoreReply(
      ctx_, "", [](const base::Context&, const Message&) { return base::Result<std::string>(""); });
  ASSERT_FALSE(bad_reply);
  EXPECT_THAT(bad_reply.error().message(), StartsWith("subscribe core reply \"\": "));
  auto empty_subject = bus_->PublishCore(ctx_, "", "x", nullptr);
  ASSERT_FALSE(empty_subject);
  EXPECT_THAT(empty_subject.error().message(), StartsWith("publish core \"\": "));

  auto sub = Subscribe("after.close", Inbox::Recorder(std::make_shared<Inbox>()));
  // TearDown closes the bus again, so Bus::Close has to accept a second call.
  bus_->Close();
  auto after = bus_->PublishCore(ctx_, "after.close", "x", nullptr);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), StartsWith("publish core \"after.close\": "));
  // The connection is gone, so the unsubscribe fails and says so; the handle
  // is forgotten all the same, and a second Close does nothing.
  auto unsub = sub->Close();
  ASSERT_FALSE(unsub);
  EXPECT_THAT(unsub.error().message(), StartsWith("unsubscribe core: "));
  EXPECT_TRUE(sub->Close());
  auto late = bus_->SubscribeCore(ctx_, "late", Inbox::Recorder(std::make_shared<Inbox>()));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("subscribe core \"late\": "));
}

}  // namespace
}  // namespace mirn::natsbus
