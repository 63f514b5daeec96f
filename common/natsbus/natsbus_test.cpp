/*
 * Runs the bus against test servers: settings, failed first connects, reconnects, cluster
 * failover, and what Close promises. Tests that receive messages first use PublishUntilReceived to
 * prove that the subscription works; LogCapture supplies the connection events they wait for and
 * check. The binary has a second role: started with kPublisherEnv set, a static initializer
 * publishes and exits before any test runs, which lets the last test look at messages from a
 * process that has already ended.
 */
#include "common/natsbus/natsbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/base/text.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace mirn::natsbus {
namespace {

using ::testing::HasSubstr;
using testing::Inbox;
using ::testing::Not;
using testing::RawConnect;
using ::testing::StartsWith;
using testsupport::LogCapture;
using testsupport::NatsCluster;
using testsupport::NatsServer;

// When the test binary is started with this variable set to
// "<url> <subject> <count>", it is a publisher process: it connects, sends
// <count> messages, closes the bus and ends at once, as a command that
// publishes and exits would.
constexpr const char* kPublisherEnv = "MIRN_NATSBUS_TEST_PUBLISHER";

// Runs during static initialization, before main and so before GoogleTest starts. Without the
// variable it yields false and the tests run as usual; with it the process ends here. Each failing
// step has its own exit status (2 bad arguments, 3 connect, 4 publish), so the parent can tell
// them apart.
[[maybe_unused]] const bool kPublisherRan = [] {
  const char* publisher = std::getenv(kPublisherEnv);
  if (publisher == nullptr) return false;
  char url[256], subject[128];
  int count = 0;
  if (std::sscanf(publisher, "%255s %127s %d", url, subject, &count) != 3) _exit(2);
  Config cfg;
  cfg.URL = url;
  auto bus = Connect(cfg);
  if (!bus) _exit(3);
  const std::string body(300, 'p');
  const Headers headers = {{"Authorization", {"Bearer child"}}};
  for (int i = 0; i < count; ++i) {
    if (!(*bus)->PublishCore(base::Context(), subject, body, &headers)) _exit(4);
  }
  (*bus)->Close();
  _exit(0);  // no destructors: the process ends right after Close
}();

Config Settings(const std::string& url) {
  Config cfg;
  cfg.URL = url;
  return cfg;
}

// Publishes `subject` from a separate client every 50 ms until `inbox` holds
// `n` messages or 15 s have passed.
bool PublishUntilReceived(const std::string& url, const std::string& subject, Inbox& inbox, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto raw = RawConnect(url)) {
      natsConnection_PublishString(raw.get(), subject.c_str(), "probe");
      natsConnection_Flush(raw.get());
    }
    // This wait is also the 50 ms pause between probes. A probe that arrives late has already been
    // followed by another, so the inbox can end up with more than `n` messages.
    if (inbox.WaitCount(n, std::chrono::milliseconds(50))) return true;
  }
  return false;
}

// Three parts: a missing URL is an error, WithDefaults leaves fields alone that are set, and a
// live bus shows the defaults, with MaxReconnects 0 turned into -1.
TEST(ConnectTest, Settings) {
  auto empty = Connect(Config{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "natsbus.Config.URL is required");

  Config given;
  given.URL = "nats://x:1";
  given.Name = "mirn-acp-new";
  given.ReconnectWait = std::chrono::milliseconds(250);
  given.MaxReconnects = 7;
  Config kept = WithDefaults(given);
  EXPECT_EQ(kept.Name, "mirn-acp-new");
  EXPECT_EQ(kept.ReconnectWait, std::chrono::milliseconds(250));
  EXPECT_EQ(kept.MaxReconnects, 7);

  NatsServer server;
  LogCapture log;
  auto bus = Connect(Settings(server.URL()));
  ASSERT_TRUE(bus) << bus.error().message();
  EXPECT_EQ((*bus)->config().Name, "mirn");
  EXPECT_EQ((*bus)->config().ReconnectWait, std::chrono::seconds(2));
  EXPECT_EQ((*bus)->config().MaxReconnects, -1);
  (*bus)->Close();
  // The name is the one announced and logged.
  auto closed = log.WithMessage("nats connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["name"], "mirn");
}

TEST(ConnectTest, FirstConnectFailsAtOnce) {
  testsupport::TempDir dir;
  NatsServer server;
  testsupport::RefusingPort nobody;
  const std::string no_server = "nats://127.0.0.1:" + std::to_string(nobody.port());
  struct Case {
    std::string name;
    Config cfg;
  };
  // This case uses the running server, so that only the absent file can make the connect fail.
  Config missing_creds = Settings(server.URL());
  missing_creds.Credentials = dir / "absent.creds";
  const std::vector<Case> cases = {
      {"nothing listens", Settings(no_server)},
      {"credentials file missing", missing_creds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto bus = Connect(c.cfg);
    ASSERT_FALSE(bus);
    EXPECT_THAT(bus.error().message(), StartsWith("connect nats " + base::Quote(c.cfg.URL) + ": "));
    EXPECT_GT(bus.error().message().size(), ("connect nats " + base::Quote(c.cfg.URL) + ": ").size());
    // No connection callbacks come after a failed connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Raw(), "");
  }
}

// One subscription has to survive a server restart, and a message published during the outage has
// to arrive afterwards. A reconnect wait of 200 ms instead of the default 2 s keeps the test
// short.
TEST(ConnectTest, ServerRestartReconnectsAndKeepsSubscriptions) {
  NatsServer server;
  LogCapture log;
  Config cfg = Settings(server.URL());
  cfg.Name = "restart-test";
  cfg.ReconnectWait = std::chrono::milliseconds(200);
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus) << bus.error().message();
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "restart.in", Inbox::Recorder(inbox));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(PublishUntilReceived(server.URL(), "restart.in", *inbox, 1));

  server.Stop();
  // The wait matters: until the client has noticed the loss, a publish could go into the dead
  // socket and vanish instead of being held.
  ASSERT_TRUE(log.WaitFor("nats disconnected"));
  // Published while the server is away: held and sent after the reconnect.
  ASSERT_TRUE((*bus)->PublishCore(base::Context(), "restart.in", "held", nullptr));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  ASSERT_TRUE(PublishUntilReceived(server.URL(), "restart.in", *inbox, 3));

  auto lines = log.Lines();
  auto disc = log.WithMessage("nats disconnected");
  ASSERT_FALSE(disc.empty());
  EXPECT_EQ(disc[0]["level"], "warn");
  EXPECT_FALSE(disc[0].value("error", "").empty()) << disc[0].dump();
  EXPECT_EQ(disc[0]["name"], "restart-test");
  auto rec = log.WithMessage("nats reconnected");
  EXPECT_EQ(rec[0]["level"], "info");
  EXPECT_EQ(rec[0]["name"], "restart-test");
  EXPECT_EQ(rec[0]["url"], server.URL());
  std::vector<std::string> data;
  for (const Message& m : inbox->Messages()) data.push_back(m.Data);
  EXPECT_THAT(data, ::testing::Contains("held"));
  (*bus)->Close();
}

TEST(ConnectTest, ClusterFailoverFromFirstServerOnly) {
  NatsCluster cluster;
  LogCapture log;
  Config cfg = Settings(cluster.server(0).URL());
  cfg.ReconnectWait = std::chrono::milliseconds(200);
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus) << bus.error().message();
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "cluster.in", Inbox::Recorder(inbox));
  ASSERT_TRUE(sub);
  // Messages published on the third server reach us: the routes are up, and
  // the client has heard of the other servers.
  ASSERT_TRUE(PublishUntilReceived(cluster.server(2).URL(), "cluster.in", *inbox, 1));

  // Only the first server was configured: the others are known from the
  // connect_urls of its INFO.
  cluster.server(0).Stop();
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  auto rec = log.WithMessage("nats reconnected");
  EXPECT_NE(rec[0]["url"], cluster.server(0).URL());
  // Counted anew after the failover, so that the next two checks need fresh messages through the
  // surviving servers, whichever one the client is on now.
  size_t before = inbox->Messages().size();
  ASSERT_TRUE(PublishUntilReceived(cluster.server(1).URL(), "cluster.in", *inbox, before + 1));
  ASSERT_TRUE(PublishUntilReceived(cluster.server(2).URL(), "cluster.in", *inbox, before + 2));
  (*bus)->Close();
}

// Close is checked in two states: connected, where a second call must add no log line, and
// reconnecting, where it must fall back to the hard close. Both buses write to the same
// LogCapture, hence the total of two closed lines at the end.
TEST(CloseTest, RepeatedAndAfterServerLoss) {
  NatsServer server;
  LogCapture log;
  auto bus = Connect(Settings(server.URL()));
  ASSERT_TRUE(bus);
  (*bus)->Close();
  (*bus)->Close();
  EXPECT_EQ(log.WithMessage("nats connection closed").size(), 1u);
  EXPECT_TRUE(log.WithMessage("nats drain failed; closing hard").empty());
  // The disconnect that our own Close causes is no warning.
  EXPECT_TRUE(log.WithMessage("nats disconnected").empty()) << log.Raw();

  // While the client is reconnecting the drain cannot start: hard close.
  auto lost = Connect(Settings(server.URL()));
  ASSERT_TRUE(lost);
  server.Stop();
  // Close must come after the client has seen the loss; before that the drain could still start,
  // and the hard close would not be reached.
  ASSERT_TRUE(log.WaitFor("nats disconnected"));
  (*lost)->Close();
  auto hard = log.WithMessage("nats drain failed; closing hard");
  ASSERT_EQ(hard.size(), 1u);
  EXPECT_EQ(hard[0]["level"], "warn");
  EXPECT_FALSE(hard[0].value("error", "").empty());
  EXPECT_EQ(log.WithMessage("nats connection closed").size(), 2u);
}

// The handler needs 20 ms a message, so 20 queued ones take about 400 ms, well inside the 2000 ms
// of kDrainTimeout. Close has to block for that time, until the handler is done with the last of
// them.
TEST(CloseTest, HandsReceivedMessagesToHandlersBeforeReturning) {
  NatsServer server;
  auto bus = Connect(Settings(server.URL()));
  ASSERT_TRUE(bus);
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "slow.in", [inbox](const base::Context&, const Message& m) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inbox->Add(m);
    return base::Status{};
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(PublishUntilReceived(server.URL(), "slow.in", *inbox, 1));
  auto raw = RawConnect(server.URL());
  ASSERT_TRUE(raw);
  constexpr int kQueued = 20;
  for (int i = 0; i < kQueued; ++i) natsConnection_PublishString(raw.get(), "slow.in", "queued");
  ASSERT_EQ(natsConnection_Flush(raw.get()), NATS_OK);
  // Let them reach our client: the handler is still on the first of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t before = inbox->Messages().size();
  (*bus)->Close();
  // Read straight after Close, with no wait: a message handled later would be missing here. At
  // least 21 are expected, one probe and 20 queued.
  size_t after = inbox->Messages().size();
  EXPECT_LT(before, after);
  EXPECT_GE(after, size_t(1 + kQueued));
}

// The child calls _exit right after Close, so nothing can be sent later: all 2000 messages of 300
// bytes, 600000 bytes of payload, must have left the process by the time Close returns.
TEST(CloseTest, PublishesBeforeCloseReachAnotherProcess) {
  NatsServer server;
  auto bus = Connect(Settings(server.URL()));
  ASSERT_TRUE(bus);
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "child.out", Inbox::Recorder(inbox));
  ASSERT_TRUE(sub);
  // The probe proves that the subscription is active. Core NATS stores no messages, so whatever
  // the child sent before that would be lost.
  ASSERT_TRUE(PublishUntilReceived(server.URL(), "child.out", *inbox, 1));

  constexpr int kCount = 2000;
  std::string env = std::string(kPublisherEnv) + "=" + server.URL() + " child.out " + std::to_string(kCount);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  // The child is this same binary; the added variable makes kPublisherRan take over before any
  // test starts.
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(inbox->WaitCount(size_t(1 + kCount))) << inbox->Messages().size() - 1 << " of " << kCount;
  auto got = inbox->Messages();
  // The last message must be one of the child's: the probe carries no header.
  EXPECT_EQ(got.back().Headers, (Headers{{"Authorization", {"Bearer child"}}}));
  (*bus)->Close();
}

}  // namespace
}  // namespace mirn::natsbus
