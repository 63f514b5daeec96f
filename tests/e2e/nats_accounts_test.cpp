// The example nats-server authorization of docs/examples/nats-accounts.conf
// keeps each user's bridges to that user's subjects: what the bridge needs is
// allowed, another user's subjects are not.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nats_server.hpp"

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = std::string(MIRN_TEST_SOURCE_DIR) + "/docs/examples/nats-accounts.conf";

// One client connection signed in as a user of the example file, recording
// the permission errors the server reports to it.
class UserConn {
 public:
  UserConn(const NatsServer& server, const std::string& user, const std::string& password) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, server.URL().c_str());
    natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
    natsOptions_SetErrorHandler(opts, &UserConn::OnError, this);
    status_ = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
  }
  ~UserConn() {
    for (natsSubscription* s : subs_) natsSubscription_Destroy(s);
    natsConnection_Destroy(nc_);
  }

  bool connected() const { return status_ == NATS_OK; }
  natsConnection* nc() { return nc_; }

  // A synchronous subscription; the server's verdict comes later, as an
  // error or not.
  natsSubscription* Subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK);
    natsConnection_Flush(nc_);
    subs_.push_back(sub);
    return sub;
  }
  // Waits (bounded) for a permission error whose text names `subject`.
  bool WaitRefused(const std::string& subject) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      for (const auto& e : errors_) {
        if (e.find(subject) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  static void OnError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    auto* self = static_cast<UserConn*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (err == NATS_NOT_PERMITTED) self->errors_.push_back(text != nullptr ? text : "not permitted");
    self->cv_.notify_all();
  }

  natsStatus status_ = NATS_ERR;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;  // guarded by mu_
};

// The next message on `sub` within `wait`, or "" (none came).
std::string Next(natsSubscription* sub, std::chrono::milliseconds wait) {
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub, wait.count()) != NATS_OK) return "";
  std::string data(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  return data;
}

TEST(NatsAccounts, EachUserReachesOnlyTheirOwnSubjects) {
  NatsServer server({"-c", kConfig});
  UserConn platform(server, "platform", "platform-placeholder-password");
  UserConn alice(server, "alice", "alice-placeholder-password");
  ASSERT_TRUE(platform.connected());
  ASSERT_TRUE(alice.connected());

  // What a bridge of alice needs works: her input subjects, a reply to a
  // ping, and her result subjects.
  natsSubscription* own_input = alice.Subscribe("mirn.acp.alice.b1.*.input");
  natsSubscription* own_ping = alice.Subscribe("mirn.acp.alice.b1.ping");
  natsSubscription* results = platform.Subscribe("mirn.acp.*.*.*.result");
  ASSERT_EQ(natsConnection_PublishString(platform.nc(), "mirn.acp.alice.b1.c1.input", "for alice"), NATS_OK);
  natsConnection_Flush(platform.nc());
  EXPECT_EQ(Next(own_input, 5s), "for alice");
  ASSERT_EQ(natsConnection_PublishString(alice.nc(), "mirn.acp.alice.b1.c1.result", "from alice"), NATS_OK);
  natsConnection_Flush(alice.nc());
  EXPECT_EQ(Next(results, 5s), "from alice");

  std::thread responder([&] {
    natsMsg* ping = nullptr;
    if (natsSubscription_NextMsg(&ping, own_ping, 5000) != NATS_OK) return;
    natsConnection_PublishString(alice.nc(), natsMsg_GetReply(ping), "work");
    natsConnection_Flush(alice.nc());
    natsMsg_Destroy(ping);
  });
  natsMsg* answer = nullptr;
  EXPECT_EQ(natsConnection_RequestString(&answer, platform.nc(), "mirn.acp.alice.b1.ping", "", 5000), NATS_OK);
  if (answer != nullptr) {
    EXPECT_EQ(std::string(natsMsg_GetData(answer), size_t(natsMsg_GetDataLength(answer))), "work");
    natsMsg_Destroy(answer);
  }
  responder.join();
  EXPECT_TRUE(alice.Errors().empty()) << testing::PrintToString(alice.Errors());

  // Bob's subjects are refused to alice: she cannot read his prompts or
  // discovery requests, nor publish results in his name.
  struct Case {
    std::string subscribe;  // refused subscription
    std::string publish;    // what the platform sends there
  } cases[] = {
      {"mirn.acp.bob.b1.*.input", "mirn.acp.bob.b1.c1.input"},
      {"mirn.acp.bob.discover", "mirn.acp.bob.discover"},
      {"mirn.acp.*.b1.*.input", "mirn.acp.bob.b1.c2.input"},
      {"mirn.acp.>", "mirn.acp.bob.b1.c3.input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subscribe);
    natsSubscription* sub = alice.Subscribe(c.subscribe);
    EXPECT_TRUE(alice.WaitRefused(c.subscribe)) << testing::PrintToString(alice.Errors());
    ASSERT_EQ(natsConnection_PublishString(platform.nc(), c.publish.c_str(), "for bob"), NATS_OK);
    natsConnection_Flush(platform.nc());
    EXPECT_EQ(Next(sub, 300ms), "") << "alice read a message meant for bob";
  }
  ASSERT_EQ(natsConnection_PublishString(alice.nc(), "mirn.acp.bob.b1.c1.result", "forged"), NATS_OK);
  natsConnection_Flush(alice.nc());
  EXPECT_TRUE(alice.WaitRefused("mirn.acp.bob.b1.c1.result")) << testing::PrintToString(alice.Errors());
  EXPECT_EQ(Next(results, 300ms), "") << "a result in bob's name went through";
}

}  // namespace
}  // namespace mirn::testsupport
