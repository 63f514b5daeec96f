// The bus against real servers that go away: an outage in the middle of a
// stream, a TLS cluster whose configured server stops, and a server in
// lame-duck mode.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/natsbus/natsbus.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::natsbus {
namespace {

using ::testing::HasSubstr;
using testing::Inbox;
using testsupport::LogCapture;
using testsupport::NatsCluster;
using testsupport::NatsServer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBearer = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln";

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A TCP relay in front of a server that can cut its clients off the way a
// network outage does, without dropping what a client has already written:
// it stops relaying the server's bytes and ends its side towards the
// client; the client sees its connection end, and whatever the client still
// writes until it closes is relayed to the server before that connection is
// closed too. While cut, new connections are closed at once.
class CuttableRelay {
 public:
  explicit CuttableRelay(int server_port) : server_port_(server_port) {
    testsupport::LoopbackListener l = testsupport::ListenLoopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    accept_ = std::thread([this] { Accept(); });
  }
  ~CuttableRelay() {
    stop_ = true;
    accept_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : relays_) t.join();
    ::close(listen_fd_);
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  void Cut() { cut_ = true; }
  void Restore() { cut_ = false; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (cut_) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(uint16_t(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  void Relay(int client, int server) {
    char buf[64 << 10];
    bool cut = false;
    while (!stop_) {
      if (cut_ && !cut) {
        cut = true;
        ::shutdown(client, SHUT_WR);
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, short(cut ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client has closed: all it wrote is relayed
        if (!WriteAll(server, buf, size_t(n))) break;
      }
      if (!cut && p[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(client, buf, size_t(n))) break;
      }
    }
    // The server reads everything before it sees the end of the stream.
    ::shutdown(server, SHUT_WR);
    pollfd p{server, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(server, buf, sizeof buf, 0) > 0) {
    }
    ::close(server);
    ::close(client);
  }

  int server_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> cut_{false}, stop_{false};
  std::mutex mu_;
  std::thread accept_;
  std::vector<std::thread> relays_;
};

Config Settings(const std::string& url, std::chrono::milliseconds reconnect_wait) {
  Config cfg;
  cfg.URL = url;
  cfg.ReconnectWait = reconnect_wait;
  return cfg;
}

// A second bus on `url` recording what arrives on `subject`.
struct Observer {
  std::shared_ptr<Bus> bus;
  std::shared_ptr<Subscription> sub;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  Observer(const std::string& url, const std::string& subject) {
    auto b = Connect(Settings(url, std::chrono::milliseconds(200)));
    EXPECT_TRUE(b) << b.error().message();
    if (!b) return;
    bus = *b;
    auto s = bus->SubscribeCore(base::Context(), subject, Inbox::Recorder(inbox));
    EXPECT_TRUE(s);
    if (s) sub = *s;
  }
  ~Observer() {
    if (bus) bus->Close();
  }
};

constexpr const char* kProbe = "probe";

// Sends probes on `subject` until one more reaches `inbox` through the
// cluster's routes (bounded). A server routes to the others only a moment
// after it starts, and a message for which it knows no interest yet is
// dropped; so before a stream, and again after the client has moved to
// another server. The stream is checked without the probes.
bool AwaitRoutes(Bus& bus, Inbox& inbox, const std::string& subject) {
  const size_t before = inbox.Messages().size();
  for (int i = 0; i < 300 && inbox.Messages().size() == before; ++i) {
    if (!bus.PublishCore(base::Context(), subject, kProbe, nullptr)) return false;
    bus.FlushSoon();
    inbox.WaitCount(before + 1, std::chrono::milliseconds(50));
  }
  return inbox.Messages().size() > before;
}

// What arrived in `inbox`, without the probes.
std::vector<Message> WithoutProbes(Inbox& inbox) {
  std::vector<Message> out;
  for (Message& m : inbox.Messages()) {
    if (m.Data != kProbe) out.push_back(std::move(m));
  }
  return out;
}

// Waits until `inbox` holds `n` messages besides the probes (bounded).
bool WaitWithoutProbes(Inbox& inbox, size_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (WithoutProbes(inbox).size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each message body is its sequence number; checks that 0..n-1 arrived once
// each, in order, with the bearer header.
void ExpectWholeStream(Inbox& inbox, int n) {
  // Whether all came or not, the count is checked below.
  WaitWithoutProbes(inbox, size_t(n));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come
  auto got = WithoutProbes(inbox);
  ASSERT_EQ(got.size(), size_t(n)) << "messages lost or repeated";
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(got[size_t(i)].Data, std::to_string(i)) << "message " << i;
  }
  EXPECT_EQ(got.back().Headers, (Headers{{"Authorization", {std::string(kBearer)}}}));
}

// Publishes the messages numbered [from, to) in the bridge's form, pausing
// 1 ms after every `burst`, and calls `at(i)` before message i.
void Stream(Bus& bus, const std::string& subject, int from, int to, int burst, const std::function<void(int)>& at) {
  for (int i = from; i < to; ++i) {
    at(i);
    ASSERT_TRUE(bus.PublishCore(base::Context(), subject, std::to_string(i), "Authorization", kBearer)) << i;
    if (i % burst == burst - 1) {
      bus.FlushSoon();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bus.FlushSoon();
}

TEST(OutageTest, FiveSecondOutageMidStreamLosesNothingAndKeepsOrder) {
  NatsServer server;
  CuttableRelay relay(server.port());
  LogCapture log;
  Observer observer(server.URL(), "stream.out");
  auto bus = Connect(Settings(relay.URL(), std::chrono::milliseconds(250)));
  ASSERT_TRUE(bus) << bus.error().message();

  // 10,000 updates over about two seconds; the outage begins half-way and
  // lasts 5 s, so the second half is held by the client meanwhile.
  constexpr int kUpdates = 10000;
  Clock::time_point cut_at;
  Stream(**bus, "stream.out", 0, kUpdates, 5, [&](int i) {
    if (i == kUpdates / 2) {
      relay.Cut();
      cut_at = Clock::now();
    }
  });
  ASSERT_TRUE(log.WaitFor("nats disconnected"));
  std::this_thread::sleep_until(cut_at + std::chrono::seconds(5));
  EXPECT_LT(observer.inbox->Messages().size(), size_t(kUpdates)) << "the outage held nothing back";
  relay.Restore();
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  (*bus)->FlushSoon();
  ExpectWholeStream(*observer.inbox, kUpdates);
  (*bus)->Close();
}

// A CA and a certificate for "localhost" (no IP address in it), made with
// the openssl command.
struct LocalhostCerts {
  std::string ca, cert, key;
};

LocalhostCerts MakeLocalhostCerts(const testsupport::TempDir& dir) {
  const std::string d = dir.path();
  const std::string cmd =
      "cd '" + d + "' && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=mirn-test-ca "
      "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost\\n' > san.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile san.cnf "
      "-out server.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClusterTest, TLSFailoverToAServerLearntFromTheCluster) {
  testsupport::TempDir dir;
  LocalhostCerts certs = MakeLocalhostCerts(dir);
  ScopedEnv trust("SSL_CERT_FILE", certs.ca);
  NatsCluster cluster({"--tls", "--tlscert", certs.cert, "--tlskey", certs.key});
  auto tls_url = [&](size_t i) { return "tls://localhost:" + std::to_string(cluster.server(i).port()); };
  LogCapture log;
  Observer observer(tls_url(2), "cluster.out");
  ASSERT_TRUE(observer.bus);
  // Only the first server is configured: the others are learnt from it.
  auto bus = Connect(Settings(tls_url(0), std::chrono::milliseconds(200)));
  ASSERT_TRUE(bus) << bus.error().message();
  auto inbox = std::make_shared<Inbox>();
  auto sub = (*bus)->SubscribeCore(base::Context(), "cluster.in", Inbox::Recorder(inbox));
  ASSERT_TRUE(sub);

  // Until the routes are up, messages may not cross servers: probe first.
  base::Context ctx;
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "cluster.out"));

  cluster.server(0).Stop();
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  auto rec = log.WithMessage("nats reconnected");
  const std::string now_at = rec[0].value("url", "");
  EXPECT_THAT(now_at, ::testing::AnyOf(HasSubstr(":" + std::to_string(cluster.server(1).port())),
                                       HasSubstr(":" + std::to_string(cluster.server(2).port()))));
  EXPECT_THAT(log.Raw(), ::testing::Not(HasSubstr("certificate"))) << "a learnt server was refused";

  // Published after the failover: reaches the observer; and the
  // subscription made before it is still served.
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "cluster.out"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*bus)->PublishCore(ctx, "cluster.out", "after " + std::to_string(i), "Authorization", kBearer));
  }
  (*bus)->FlushSoon();
  ASSERT_TRUE(WaitWithoutProbes(*observer.inbox, 100)) << WithoutProbes(*observer.inbox).size();
  EXPECT_EQ(WithoutProbes(*observer.inbox).back().Data, "after 99");
  for (int i = 0; i < 300 && inbox->Messages().empty(); ++i) {
    ASSERT_TRUE(observer.bus->PublishCore(ctx, "cluster.in", "to the bridge", nullptr));
    observer.bus->FlushSoon();
    inbox->WaitCount(1, std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(inbox->Messages().empty());
  EXPECT_EQ(inbox->Messages()[0].Data, "to the bridge");
  (*bus)->Close();
}

TEST(ClusterTest, LearntServersGetTheConfiguredCredentials) {
  NatsCluster cluster({"--user", "alice", "--pass", "s3cret"});
  auto url = [&](size_t i) { return "nats://alice:s3cret@127.0.0.1:" + std::to_string(cluster.server(i).port()); };
  LogCapture log;
  Observer observer(url(2), "auth.out");
  ASSERT_TRUE(observer.bus);
  auto bus = Connect(Settings(url(0), std::chrono::milliseconds(200)));
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "auth.out"));

  cluster.server(0).Stop();
  ASSERT_TRUE(log.WaitFor("nats reconnected"));
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "auth.out"));
  ASSERT_TRUE((*bus)->PublishCore(base::Context(), "auth.out", "after", "Authorization", kBearer));
  (*bus)->FlushSoon();
  ASSERT_TRUE(WaitWithoutProbes(*observer.inbox, 1));
  EXPECT_EQ(WithoutProbes(*observer.inbox).back().Data, "after");
  EXPECT_THAT(log.Raw(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(log.Raw(), ::testing::Not(HasSubstr("uthorization violation")));
  (*bus)->Close();
}

TEST(ClusterTest, LameDuckServerHandsTheStreamToAnotherMember) {
  testsupport::TempDir dir;
  // The shortest lame-duck period the server allows, and a short wait
  // before it starts to close its clients.
  testsupport::WriteFile(dir / "ldm.conf", "lame_duck_duration: \"30s\"\nlame_duck_grace_period: \"1s\"\n");
  NatsCluster cluster({"-c", dir / "ldm.conf"});
  LogCapture log;
  Observer observer(cluster.server(2).URL(), "ldm.out");
  ASSERT_TRUE(observer.bus);
  auto bus = Connect(Settings(cluster.server(0).URL(), std::chrono::milliseconds(200)));
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "ldm.out"));

  // Half the stream, then the server enters lame-duck mode: it tells its
  // clients, and after its grace period closes their connections; the
  // client moves to another member, and the second half follows there.
  // Nothing is published while the server closes the connection: what is
  // on its way to a server at the moment that server closes the connection
  // is lost with core NATS (there is no acknowledgement), whatever the
  // client.
  constexpr int kUpdates = 10000;
  Stream(**bus, "ldm.out", 0, kUpdates / 2, 5, [](int) {});
  ASSERT_TRUE(WaitWithoutProbes(*observer.inbox, kUpdates / 2));
  ASSERT_EQ(::kill(cluster.server(0).pid(), SIGUSR2), 0);
  ASSERT_TRUE(log.WaitFor("nats server entering lame duck mode"));
  ASSERT_TRUE(log.WaitFor("nats reconnected", 1, std::chrono::seconds(40)));
  ASSERT_TRUE(AwaitRoutes(**bus, *observer.inbox, "ldm.out"));
  Stream(**bus, "ldm.out", kUpdates / 2, kUpdates, 5, [](int) {});
  auto rec = log.WithMessage("nats reconnected");
  EXPECT_THAT(rec[0].value("url", ""), ::testing::Not(HasSubstr(":" + std::to_string(cluster.server(0).port()))));
  (*bus)->FlushSoon();
  ExpectWholeStream(*observer.inbox, kUpdates);
  (*bus)->Close();
}

}  // namespace
}  // namespace mirn::natsbus
