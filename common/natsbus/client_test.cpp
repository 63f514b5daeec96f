// The parts of the bus client that talk to a real server: authentication,
// TLS, the server's limits, and what happens when a side cannot keep up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/base/text.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace mirn::natsbus {
namespace {

using ::testing::HasSubstr;
using testing::Inbox;
using testing::RawConnect;
using ::testing::StartsWith;
using testsupport::LogCapture;
using testsupport::NatsServer;

// Messages the client holds for one subscription's handler (its default).
constexpr size_t kPendingMessagesLimit = 65536;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string At(const std::string& userinfo, int port) {
  return "nats://" + userinfo + "@127.0.0.1:" + std::to_string(port);
}

TEST(AuthTest, ServerDecidesOnWhatTheURLAndCredentialsCarry) {
  NatsServer password({"--user", "alice", "--pass", "s3cret"});
  NatsServer token({"--auth", "t0ken"});
  struct Case {
    std::string name, url, shown;  // shown: how the error names the server
    bool ok;
  };
  const std::string pw_host = "127.0.0.1:" + std::to_string(password.port());
  const std::string tk_host = "127.0.0.1:" + std::to_string(token.port());
  const std::vector<Case> cases = {
      {"user and password", At("alice:s3cret", password.port()), "", true},
      {"wrong password", At("alice:n0pe", password.port()), "nats://alice:***@" + pw_host, false},
      {"no password", password.URL(), password.URL(), false},
      {"token", At("t0ken", token.port()), "", true},
      {"wrong token", At("t1ken", token.port()), "nats://***@" + tk_host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.URL = c.url;
    cfg.ReconnectWait = std::chrono::milliseconds(50);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto bus = Connect(cfg);
    if (c.ok) {
      ASSERT_TRUE(bus) << bus.error().message();
      auto inbox = std::make_shared<Inbox>();
      auto sub = (*bus)->SubscribeCore(base::Context(), "auth.echo", Inbox::Recorder(inbox));
      ASSERT_TRUE(sub);
      ASSERT_TRUE((*bus)->PublishCore(base::Context(), "auth.echo", "hi", nullptr));
      EXPECT_TRUE(inbox->WaitCount(1));
      (*bus)->Close();
    } else {
      ASSERT_FALSE(bus);
      // A clear error that names the server but not the secret, at once:
      // the first connect is not retried.
      EXPECT_THAT(bus.error().message(), StartsWith("connect nats " + base::Quote(c.shown) + ": "));
      EXPECT_THAT(Lower(bus.error().message()), HasSubstr("authorization violation"));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(log.Raw(), "") << "the failed connect went on";
    }
    // Secrets stay out of the errors and the log.
    for (std::string_view secret : {"s3cret", "n0pe", "t0ken", "t1ken"}) {
      EXPECT_THAT(log.Raw(), ::testing::Not(HasSubstr(std::string(secret))));
      if (!bus) {
        EXPECT_THAT(bus.error().message(), ::testing::Not(HasSubstr(std::string(secret))));
      }
    }
  }
}

TEST(TLSTest, ServerThatRequiresTLSIsVerifiedAgainstTheTrustStore) {
  testsupport::TempDir dir;
  testsupport::TestCert cert = testsupport::MakeTestCert(dir.path());
  NatsServer server({"--tls", "--tlscert", cert.cert_file, "--tlskey", cert.key_file});
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before != nullptr ? before : "";

  // Not trusted: the certificate is refused.
  ::setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
  Config cfg;
  cfg.URL = server.URL();  // nats://: the server's INFO asks for TLS
  auto refused = Connect(cfg);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));

  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  for (std::string url : {server.URL(), "tls://127.0.0.1:" + std::to_string(server.port())}) {
    SCOPED_TRACE(url);
    cfg.URL = url;
    auto bus = Connect(cfg);
    ASSERT_TRUE(bus) << bus.error().message();
    auto inbox = std::make_shared<Inbox>();
    auto sub = (*bus)->SubscribeCore(base::Context(), "tls.echo", Inbox::Recorder(inbox));
    ASSERT_TRUE(sub);
    ASSERT_TRUE((*bus)->PublishCore(base::Context(), "tls.echo", "over tls", "Authorization", "Bearer x"));
    ASSERT_TRUE(inbox->WaitCount(1));
    EXPECT_EQ(inbox->Messages()[0].Data, "over tls");
    (*bus)->Close();
  }
  if (saved.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  }
}

TEST(LimitsTest, PublishLargerThanServerMaximumIsRefused) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "small.conf", "max_payload: 1024\n");
  NatsServer server({"-c", dir / "small.conf"});
  Config cfg;
  cfg.URL = server.URL();
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus) << bus.error().message();
  base::Context ctx;
  const Headers auth = {{"Authorization", {"Bearer " + std::string(40, 't')}}};
  // The limit covers the header block and the body together.
  EXPECT_TRUE((*bus)->PublishCore(ctx, "big", std::string(1024, 'x'), nullptr));
  EXPECT_TRUE((*bus)->PublishCore(ctx, "big", std::string(900, 'x'), &auth));
  for (auto st : {(*bus)->PublishCore(ctx, "big", std::string(1025, 'x'), nullptr),
                  (*bus)->PublishCore(ctx, "big", std::string(1000, 'x'), &auth),
                  (*bus)->PublishCore(ctx, "big", std::string(1000, 'x'), "Authorization", auth[0].second[0])}) {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("publish core \"big\": "));
    EXPECT_THAT(Lower(st.error().message()), HasSubstr("maximum"));
  }
  // The connection is still fine.
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(ctx, "small", Inbox::Recorder(inbox));
  ASSERT_TRUE((*bus)->PublishCore(ctx, "small", "ok", nullptr));
  EXPECT_TRUE(inbox->WaitCount(1));
  (*bus)->Close();
}

TEST(LimitsTest, HeaderTextThatWouldBreakTheMessageIsRefused) {
  NatsServer server;
  Config cfg;
  cfg.URL = server.URL();
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus);
  base::Context ctx;
  const Headers bad_value = {{"Authorization", {"Bearer x\r\nX-Injected: 1"}}};
  const Headers bad_name = {{"Bad:Name", {"v"}}};
  EXPECT_FALSE((*bus)->PublishCore(ctx, "s", "x", &bad_value));
  EXPECT_FALSE((*bus)->PublishCore(ctx, "s", "x", &bad_name));
  EXPECT_FALSE((*bus)->PublishCore(ctx, "s", "x", "Authorization", "a\nb"));
  // The check reads eight bytes at a time: a line break in any lane counts.
  const std::string long_value = "Bearer 0123456789abcdefghij";
  for (size_t at = 0; at < long_value.size(); ++at) {
    for (char bad : {'\r', '\n', '\0'}) {
      std::string value = long_value;
      value[at] = bad;
      EXPECT_FALSE((*bus)->PublishCore(ctx, "s", "x", "Authorization", value)) << int(bad) << " at " << at;
      std::string subject = "a.long.subject.name.here";
      subject[at % subject.size()] = bad == '\0' ? '\t' : ' ';
      EXPECT_FALSE((*bus)->PublishCore(ctx, subject, "x", "Authorization", "v")) << "blank at " << at;
    }
  }
  EXPECT_TRUE((*bus)->PublishCore(ctx, "a.long.subject.name.here", "x", "Authorization", long_value + " \xc3\xa9 \t"));
  auto spaced = (*bus)->PublishCore(ctx, "a b", "x", nullptr);
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(), "publish core \"a b\": invalid subject");
  (*bus)->Close();
}

TEST(ReconnectTest, HeldPublishesAreBoundedThenSentAfterReconnect) {
  NatsServer server;
  LogCapture log;
  Config cfg;
  cfg.URL = server.URL();
  cfg.ReconnectWait = std::chrono::milliseconds(100);
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus);
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "held.first", Inbox::Recorder(inbox));
  ASSERT_TRUE(sub);
  server.Stop();
  ASSERT_TRUE(log.WaitFor("nats disconnected"));

  base::Context ctx;
  ASSERT_TRUE((*bus)->PublishCore(ctx, "held.first", "first", nullptr));
  const std::string chunk(512 << 10, 'h');
  std::optional<base::Error> refused;
  int held = 0;
  for (; held < 2 * (kReconnectBufferBytes / int(chunk.size())) && !refused; ++held) {
    auto st = (*bus)->PublishCore(ctx, "held.bulk", chunk, nullptr);
    if (!st) refused = st.error();
  }
  ASSERT_TRUE(refused) << "the reconnect buffer took " << held << " chunks";
  EXPECT_EQ(refused->message(), "publish core \"held.bulk\": Insufficient Buffer");
  EXPECT_GE(held, kReconnectBufferBytes / int(chunk.size()) - 2);

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  ASSERT_TRUE(inbox->WaitCount(1));
  EXPECT_EQ(inbox->Messages()[0].Data, "first");
  EXPECT_TRUE((*bus)->PublishCore(ctx, "held.bulk", chunk, nullptr));
  (*bus)->Close();
}

TEST(ReconnectTest, GivesUpAfterMaxReconnectsAndRefusesPublishes) {
  NatsServer server;
  LogCapture log;
  Config cfg;
  cfg.URL = server.URL();
  cfg.ReconnectWait = std::chrono::milliseconds(50);
  cfg.MaxReconnects = 2;
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus);
  server.Stop();
  ASSERT_TRUE(log.WaitFor("nats connection closed"));
  auto st = (*bus)->PublishCore(base::Context(), "after", "x", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(Lower(st.error().message()), "publish core \"after\": connection closed");
  (*bus)->Close();
  auto hard = log.WithMessage("nats drain failed; closing hard");
  ASSERT_EQ(hard.size(), 1u);
  EXPECT_EQ(Lower(hard[0].value("error", "")), "connection closed");
  EXPECT_EQ(log.WithMessage("nats connection closed").size(), 1u);
}

TEST(SlowConsumerTest, FullQueueDropsWithWarningsAndRecovers) {
  NatsServer server;
  LogCapture log;
  Config cfg;
  cfg.URL = server.URL();
  cfg.Name = "slow-test";
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto inbox = std::make_shared<Inbox>();
  auto sub =
      (*bus)->SubscribeCore(base::Context(), "slow.in", [inbox, released](const base::Context&, const Message& m) {
        released.wait();
        inbox->Add(m);
        return base::Status{};
      });
  ASSERT_TRUE(sub);
  const size_t total = kPendingMessagesLimit + 5000;
  base::Context ctx;
  for (size_t i = 0; i < total; ++i) ASSERT_TRUE((*bus)->PublishCore(ctx, "slow.in", "m", nullptr));
  (*bus)->FlushSoon();
  ASSERT_TRUE(log.WaitFor("nats slow consumer: inbound messages dropped"));
  release.set_value();
  // Everything queued before the limit is still delivered, and the
  // subscription works on.
  ASSERT_TRUE(inbox->WaitCount(kPendingMessagesLimit, std::chrono::seconds(30)));
  ASSERT_TRUE((*bus)->PublishCore(ctx, "slow.in", "after", nullptr));
  (*bus)->FlushSoon();
  std::vector<Message> got;
  for (int i = 0; i < 1000; ++i) {
    got = inbox->Messages();
    if (got.back().Data == "after") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got.back().Data, "after");
  EXPECT_LT(got.size(), total + 1) << "nothing was dropped";
  // The client reports each time the subscription falls behind, not each
  // dropped message.
  auto warn = log.WithMessage("nats slow consumer: inbound messages dropped");
  ASSERT_GE(warn.size(), 1u);
  EXPECT_LT(warn.size(), 1000u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_GE(warn[0]["dropped"].get<int64_t>(), 1);
  EXPECT_EQ(warn[0]["subject"], "slow.in");
  EXPECT_EQ(warn[0]["name"], "slow-test");
  (*bus)->Close();
}

// A handler that falls behind makes the client drop messages. Each report
// counts the drops since the one before, so what was dropped after one
// report is in the next, and the reports add up to the total.
TEST(SlowConsumerTest, EachReportCountsTheDropsSinceTheLastOne) {
  NatsServer server;
  LogCapture log;
  Config cfg;
  cfg.URL = server.URL();
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus) << bus.error().message();

  // The handler stops at every "block" until the test lets it go on.
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;
  size_t fillers = 0;
  size_t others_handled = 0;  // "block" and "sync" messages that got through
  size_t others_sent = 0;     // "block" and "sync" messages sent (test thread)
  bool synced = false;
  auto sub = (*bus)->SubscribeCore(base::Context(), "in.slow", [&](const base::Context&, const Message& m) {
    std::unique_lock lock(mu);
    if (m.Data != "f") ++others_handled;
    if (m.Data == "block") {
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return permits > 0; });
      --permits;
    } else if (m.Data == "sync") {
      synced = true;
      cv.notify_all();
    } else {
      ++fillers;
    }
    return base::Status{};
  });
  ASSERT_TRUE(sub) << sub.error().message();
  auto peer = RawConnect(server.URL());
  ASSERT_TRUE(peer);

  // More than the client holds for a subscription.
  constexpr size_t kFlood = kPendingMessagesLimit + 5000;
  const std::string kReport = "nats slow consumer: inbound messages dropped";
  // One overflow while the handler waits, then the handler let go.
  auto episode = [&] {
    const size_t before = log.WithMessage(kReport).size();
    ASSERT_EQ(natsConnection_PublishString(peer.get(), "in.slow", "block"), NATS_OK);
    ++others_sent;
    for (size_t i = 0; i < kFlood; ++i) ASSERT_EQ(natsConnection_PublishString(peer.get(), "in.slow", "f"), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(peer.get(), 10000), NATS_OK);
    ASSERT_TRUE(log.WaitFor(kReport, before + 1, std::chrono::seconds(20))) << log.Raw();
    std::unique_lock lock(mu);
    ++permits;
    cv.notify_all();
  };
  // Until a "sync" gets through, everything before it was either handled
  // or dropped; a "sync" dropped itself is followed by another.
  auto drain = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(mu);
    synced = false;
    while (!synced && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      ASSERT_EQ(natsConnection_PublishString(peer.get(), "in.slow", "sync"), NATS_OK);
      ++others_sent;
      ASSERT_EQ(natsConnection_Flush(peer.get()), NATS_OK);
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return synced; });
    }
    ASSERT_TRUE(synced);
  };

  episode();
  drain();
  size_t dropped_first;
  {
    std::lock_guard lock(mu);
    dropped_first = kFlood - fillers;
  }
  ASSERT_GT(dropped_first, 0u);
  const size_t reports_first = log.WithMessage(kReport).size();
  episode();
  drain();
  size_t dropped_all;
  {
    std::lock_guard lock(mu);
    // A "sync" (or "block") may be dropped too.
    dropped_all = 2 * kFlood - fillers + (others_sent - others_handled);
  }

  auto reports = log.WithMessage(kReport);
  ASSERT_GT(reports.size(), reports_first);
  int64_t sum = 0;
  for (const auto& r : reports) {
    EXPECT_EQ(r["level"], "warn");
    EXPECT_EQ(r["subject"], "in.slow");
    EXPECT_GE(r["dropped"].get<int64_t>(), 1) << "a report without news";
    sum += r["dropped"].get<int64_t>();
    EXPECT_EQ(sum, r["dropped_total"].get<int64_t>()) << "the reports add up";
  }
  // The first report of the second overflow counts what the first one
  // dropped after its own reports, and at least one drop of its own.
  int64_t upto_second = 0;
  for (size_t i = 0; i <= reports_first; ++i) upto_second += reports[i]["dropped"].get<int64_t>();
  EXPECT_GE(upto_second, int64_t(dropped_first) + 1);
  EXPECT_LE(sum, int64_t(dropped_all));
  EXPECT_TRUE(sub.value()->Close());
  (*bus)->Close();
}

}  // namespace
}  // namespace mirn::natsbus

namespace mirn::natsbus {
namespace {

// A server that completes the handshake and then stops reading, as a
// stalled server would: the client's writes soon find no room.
class StalledServer {
 public:
  StalledServer() {
    testsupport::LoopbackListener l = testsupport::ListenLoopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledServer() {
    Drop();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Closes the accepted connection.
  void Drop() {
    std::lock_guard lock(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }

 private:
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      conn_fd_ = fd;
    }
    const std::string info = "INFO {\"max_payload\":1048576,\"headers\":true}\r\n";
    (void)::send(fd, info.data(), info.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (got.find("PING\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    (void)::send(fd, "PONG\r\n", 6, MSG_NOSIGNAL);
    // From here on nothing is read; wait until the test drops the connection.
    pollfd p{fd, POLLRDHUP, 0};
    while (::poll(&p, 1, 100) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      std::lock_guard lock(mu_);
      if (conn_fd_ < 0) break;
    }
    std::lock_guard lock(mu_);
    ::close(fd);
    conn_fd_ = -1;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  int conn_fd_ = -1;
  std::thread thread_;
};

TEST(BackPressureTest, PublisherWaitsForRoomInsteadOfGrowingTheBuffer) {
  StalledServer server;
  LogCapture log;
  Config cfg;
  cfg.URL = server.URL();
  cfg.ReconnectWait = std::chrono::seconds(30);  // no second connection during the test
  auto bus = Connect(cfg);
  ASSERT_TRUE(bus) << bus.error().message();
  const std::string chunk(128 << 10, 'b');
  // Far beyond what the client's buffer and the kernel's socket buffers take.
  const size_t total = (96u << 20) / chunk.size();
  std::atomic<size_t> taken{0};
  std::atomic<size_t> refused{0};
  std::thread publisher([&] {
    for (size_t i = 0; i < total; ++i) {
      if ((*bus)->PublishCore(base::Context(), "bulk", chunk, nullptr)) {
        ++taken;
      } else {
        ++refused;
      }
    }
  });
  // The publisher stops short of the end and stays there: wait until it
  // has not moved for a second (or has gone through everything).
  size_t seen = 0;
  auto still_since = std::chrono::steady_clock::now();
  const auto deadline = still_since + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now_taken = taken.load() + refused.load();
    if (now_taken == total) break;
    if (now_taken != seen) {
      seen = now_taken;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= std::chrono::seconds(1)) {
      break;
    }
  }
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_LT(taken.load(), total) << "the publisher went on";
  // A lost connection releases it: the rest is held for the reconnect, as
  // far as the reconnect buffer goes.
  server.Drop();
  publisher.join();
  EXPECT_EQ(taken.load() + refused.load(), total);
  ASSERT_TRUE(log.WaitFor("nats disconnected"));
  (*bus)->Close();
}

}  // namespace
}  // namespace mirn::natsbus
