// HTTPS and proxies: certificate checks against a local TLS server, and
// requests through an in-test proxy chosen by the environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/base/text.hpp"
#include "common/http/http.hpp"
#include "common/http/proxy.hpp"
#include "tests/support/env.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace mirn::http {
namespace {

using std::chrono::seconds;

// Copies bytes both ways until either side closes (or 10 s of silence).
void Pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !testsupport::WriteAll(fds[1 - i].fd, std::string_view(buf, size_t(n)))) return;
    }
  }
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A forward proxy: answers plain requests itself ("proxied") and opens
// CONNECT tunnels to the loopback port named in the request, unless told
// to refuse them.
class TestProxy {
 public:
  explicit TestProxy(bool refuse_connect = false)
      : server_([this, refuse_connect](int fd) { Serve(fd, refuse_connect); }) {}

  int port() const { return server_.port(); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(int fd, bool refuse_connect) {
    std::string req = testsupport::ReadRequest(fd);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    if (!req.starts_with("CONNECT ")) {
      testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
      return;
    }
    if (refuse_connect) {
      testsupport::WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    size_t colon = req.find(':');
    int upstream = ConnectLoopback(std::atoi(req.c_str() + colon + 1));
    if (upstream < 0) {
      testsupport::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    testsupport::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    Pump(fd, upstream);
    ::close(upstream);
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  testsupport::RawServer server_;
};

class HTTPSTest : public ::testing::Test {
 protected:
  HTTPSTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.Unset(name);
    }
  }
  // A TLS server answering every request with "secure", remembering what it read.
  void StartServer() {
    server_ = std::make_unique<testsupport::TLSServer>(cert_, [this](testsupport::TLSPeer& peer) {
      std::string req = peer.ReadUntil("\r\n\r\n");
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
    });
  }
  std::string URL(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  testsupport::ScopedEnv env_;
  testsupport::TempDir dir_;
  testsupport::TestCert cert_ = testsupport::MakeTestCert(dir_.path());
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::unique_ptr<testsupport::TLSServer> server_;
};

TEST_F(HTTPSTest, RefusesASelfSignedCertificate) {
  StartServer();
  const std::string url = URL("127.0.0.1", "/");
  auto resp = Do(base::Context::Background(), {"GET", url, {{"Authorization", "Bearer secret"}}, ""}, seconds(5));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + url + "\": tls: failed to verify certificate: "))
      << resp.error().message();
  EXPECT_TRUE(Requests().empty()) << "nothing may be sent to an unverified server";
}

TEST_F(HTTPSTest, TalksToATrustedServerByNameAndAddress) {
  env_.Set("SSL_CERT_FILE", cert_.cert_file);
  StartServer();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto resp = Do(base::Context::Background(), {"GET", URL(host, "/p?q=1"), {}, ""}, seconds(5));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "secure");
  }
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("GET /p?q=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n"))
      << seen[0];
}

TEST_F(HTTPSTest, ServerLeavingDuringAnUploadIsAnError) {
  env_.Set("SSL_CERT_FILE", cert_.cert_file);
  server_ = std::make_unique<testsupport::TLSServer>(cert_, [](testsupport::TLSPeer& peer) { peer.Read(100); });
  const std::string url = URL("localhost", "/up");
  auto resp = Do(base::Context::Background(), {"POST", url, {}, std::string(32 << 20, 'x')}, seconds(10));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Post \"" + url + "\": ")) << resp.error().message();
}

TEST_F(HTTPSTest, TunnelsThroughTheProxyOfTheEnvironment) {
  env_.Set("SSL_CERT_FILE", cert_.cert_file);
  StartServer();
  TestProxy proxy;
  env_.Set("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: http is meant
  auto resp = Do(base::Context::Background(), {"GET", URL("localhost", "/s"), {}, ""}, seconds(5));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string target = "localhost:" + std::to_string(server_->port());
  EXPECT_TRUE(seen[0].starts_with("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n")) << seen[0];
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(Requests()[0].starts_with("GET /s HTTP/1.1\r\n")) << Requests()[0];
}

TEST_F(HTTPSTest, ProxyRefusalsAndUnusableSettingsAreErrors) {
  StartServer();
  TestProxy refusing(true);
  const std::string url = URL("localhost", "/");
  struct Case {
    std::string https_proxy;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()),
       "proxy CONNECT answered 407 Proxy Authentication Required"},
      {"socks5://127.0.0.1:1", "unsupported proxy scheme \"socks5\" in https_proxy"},
      {"http://127.0.0.1:notaport", "invalid proxy setting: invalid port \"notaport\""},
  };
  for (const auto& c : cases) {
    env_.Set("https_proxy", c.https_proxy);
    auto resp = Do(base::Context::Background(), {"GET", url, {}, ""}, seconds(5));
    ASSERT_FALSE(resp) << c.https_proxy;
    EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + c.error);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(HTTPSTest, PlainRequestsUseTheHTTPProxyUnlessExempt) {
  TestProxy proxy;
  testsupport::RawServer direct([](int fd) {
    testsupport::ReadRequest(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  env_.Set("HTTP_PROXY", "http://127.0.0.1:1");  // the lower-case name wins
  env_.Set("http_proxy", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  auto via = Do(base::Context::Background(), {"GET", "http://backend.invalid:8080/api?x=1", {}, ""}, seconds(5));
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "proxied");
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET http://backend.invalid:8080/api?x=1 HTTP/1.1\r\nHost: backend.invalid:8080\r\n"))
      << seen[0];
  EXPECT_NE(seen[0].find("\r\nProxy-Authorization: Basic " + base::Base64("us@er:p:ss") + "\r\n"), std::string::npos)
      << seen[0];

  env_.Set("no_proxy", "example.com, 127.0.0.1");
  auto exempt = Do(base::Context::Background(), {"GET", direct.BaseURL() + "/", {}, ""}, seconds(5));
  ASSERT_TRUE(exempt) << exempt.error().message();
  EXPECT_EQ(exempt->body, "direct");
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

TEST(ProxyForTest, ChoosesBySchemeAndExemptions) {
  struct Case {
    ProxyEnv env;
    std::string url;
    std::string want;  // "host:port", "direct", or the error
  } cases[] = {
      {{"proxy:3128", "", ""}, "http://a.example/", "proxy:3128"},
      {{"http://proxy", "", ""}, "http://a.example/", "proxy:1080"},
      {{"http://[::1]:8", "", ""}, "http://a.example/", "::1:8"},
      {{"proxy:3128", "", ""}, "https://a.example/", "direct"},
      {{"", "  ", ""}, "https://a.example/", "direct"},
      {{"", "sp:1", "*"}, "https://a.example/", "direct"},
      {{"p:1", "", "other.org,.example.com"}, "http://api.example.com/", "direct"},
      {{"p:1", "", ".example.com"}, "http://example.com/", "direct"},
      {{"p:1", "", "EXAMPLE.com"}, "http://Api.Example.COM/", "direct"},
      {{"p:1", "", "example.com"}, "http://badexample.com/", "p:1"},
      {{"p:1", "", "[::1]"}, "http://[::1]:80/", "direct"},
      {{"p:1", "", "10.0.0.1"}, "http://10.0.0.10/", "p:1"},
      {{"ftp://p:1", "", ""}, "http://a/", "unsupported proxy scheme \"ftp\" in http_proxy"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    auto got = ProxyFor(c.env, *url);
    std::string text = !got   ? got.error().message()
                       : !*got ? "direct"
                               : (*got)->host + ":" + std::to_string((*got)->port);
    EXPECT_EQ(text, c.want) << c.env.http << " | " << c.env.https << " | " << c.env.no_proxy << " -> " << c.url;
  }
}

}  // namespace
}  // namespace mirn::http
