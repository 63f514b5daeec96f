/*
 * Checks the HTTP layer against servers on loopback, from both ends: what Do returns and what the
 * server recorded. A fixture test scripts the stub's answers first, sends a request through Do,
 * often by way of Get, and then compares the answer or error text, in several tests together with
 * the stub's request log. The TLS tests steer trust and proxies through environment variables,
 * which must be set before the request they are meant for. Each fixture test has stubs of its own,
 * while the libcurl handles belong to the process and pass from one test to the next.
 */
#include "common/http/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/base/text.hpp"
#include "tests/support/env.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace mirn::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Leaves follow_redirects at its default of true and secrets empty, so redirects are followed and
// nothing is masked. Five seconds bound the whole exchange, redirects included.
base::Result<Response> Get(const std::string& url, size_t max_body = kMiB) {
  return Do(base::Context::Background(), {"GET", url, {}, ""}, seconds(5), max_body);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
// over between tests.
class HTTPTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
};

TEST_F(HTTPTest, FollowsRedirectsAndReportsLastAnswer) {
  stub.Script(R"([{"path":"/a","status":302,"headers":{"Location":"/b"}},
                  {"path":"/b","status":418,"headers":{"X-Thing":"yes"},"body":"short and stout"}])");
  auto resp = Get(stub.BaseURL() + "/a");
  // ASSERT_TRUE leaves the test on failure, which keeps the lines below from reading a response
  // that is not there.
  ASSERT_TRUE(resp) << resp.error().message();
  // OnHeader starts a new Response at each status line, so the 302 and its headers are gone by the
  // time the 418 is returned.
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->Header("x-thing"), "yes");
  EXPECT_EQ(resp->body, "short and stout");
  // One request for /a and one for the /b it points to.
  EXPECT_EQ(stub.Requests().size(), 2u);
}

TEST_F(HTTPTest, SendsOnlyTheHeadersAsked) {
  Request req{"POST", stub.BaseURL() + "/echo", {{"X-One", "1"}}, "payload"};
  stub.Script(R"([{"path":"/echo","status":204}])");
  auto resp = Do(base::Context::Background(), req, seconds(5), kMiB);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusText(), "204 No Content");
  auto got = stub.Requests("/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(got[0].Header("X-One"), "1");
  EXPECT_EQ(got[0].Header("User-Agent"), "mirn-acp/" MIRN_BUILD_VERSION);
  // Left alone, libcurl would send a form Content-Type with POST data and an Accept of its own. Do
  // suppresses both by listing the names with empty values, since this request sets neither.
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

// The bound is inclusive: ten bytes pass with a max_body of 10 and fail with 9. OnBody compares
// each piece with the room still left, so a body that arrives in several pieces is stopped at the
// piece that would cross the bound.
TEST_F(HTTPTest, AnswersBeyondTheirBoundAreRefused) {
  const std::string two_mib(2 * kMiB, 'x');
  stub.Script(R"([{"path":"/ten","body":"0123456789","repeat":true},
                  {"path":"/huge","body":")" +
              two_mib + R"("}])");
  // The error column holds only the reason; the method and URL before it are added in the
  // comparison. SizeText writes whole multiples of a MiB as such and other sizes in bytes, hence
  // "1 MiB" but "9 bytes".
  struct Case {
    std::string path;
    size_t max_body;
    std::string error;  // "" for success
  } cases[] = {
      {"/ten", 10, ""},
      {"/ten", 9, "answer body exceeds 9 bytes"},
      {"/huge", kMiB, "answer body exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_body));
    auto resp = Get(stub.BaseURL() + c.path, c.max_body);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "0123456789");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + c.path + "\": " + c.error);
    }
  }
}

TEST_F(HTTPTest, OverallLimitEndsSilentServer) {
  stub.Script(R"([{"path":"/slow","delay":5}])");
  auto start = std::chrono::steady_clock::now();
  auto resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/slow", {}, ""}, milliseconds(300), kMiB);
  ASSERT_FALSE(resp);
  // The stub holds its answer for 5 seconds, so returning in under 4 shows that the 300 ms limit
  // ended the exchange and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/slow\": timed out after 300ms (overall limit)");
}

// The limit of 30 seconds lies far beyond the cancellation at 200 ms, so a timeout cannot be what
// ends this exchange.
TEST_F(HTTPTest, CancelledContextEndsExchangeInFlight) {
  stub.Script(R"([{"path":"/slow","delay":5}])");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = Do(ctx, {"GET", stub.BaseURL() + "/slow", {}, ""}, seconds(30), kMiB);
  // Joined before the first ASSERT, because an early return with a joinable thread would end the
  // process. The thread also uses ctx by reference, so it must finish while ctx exists.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  // The error wraps the context's own error as its cause, so callers can test for cancellation
  // without reading the text.
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/slow\": context canceled");
}

TEST_F(HTTPTest, SequentialRequestsShareOneConnection) {
  stub.Script(R"([{"path":"/a","body":"1","repeat":true}])");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(stub.BaseURL() + "/a"));
  auto got = stub.Requests("/a");
  ASSERT_EQ(got.size(), 3u);
  // The same client port means the same TCP connection: each call takes back the pooled handle
  // whose multi handle still holds it open.
  EXPECT_EQ(got[0].peer_port, got[1].peer_port);
  EXPECT_EQ(got[1].peer_port, got[2].peer_port);
}

TEST(HTTPErrorsTest, UnsupportedSchemeAndRefusedConnection) {
  // Without "://" in the URL, SchemeOf gives an empty scheme, and Do fails before it connects.
  auto empty = Do(base::Context::Background(), {"GET", "/x", {}, ""}, seconds(1), kMiB);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Get \"/x\": unsupported protocol scheme \"\"");
  auto ftp = Do(base::Context::Background(), {"GET", "ftp://127.0.0.1/x", {}, ""}, seconds(1), kMiB);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  testsupport::RefusingPort nobody;
  std::string url = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/";
  auto refused = Do(base::Context::Background(), {"POST", url, {}, ""}, seconds(5), kMiB);
  ASSERT_FALSE(refused);
  // Only the prefix is compared, as the reason after it is libcurl's own wording.
  EXPECT_TRUE(refused.error().message().starts_with("Post \"" + url + "\": ")) << refused.error().message();
}

// Covers what a followed POST turns into. 307 and 308 repeat the method and body, while 301, 302
// and 303 become a GET without a body. The Location values also vary in form: absolute path,
// relative path, with a query, and a full URL.
TEST_F(HTTPTest, RedirectsKeepCredentialsAtHome) {
  const std::string other_origin = "http://localhost:" + std::to_string(stub.Port());
  struct Case {
    int status;
    std::string location;
    std::string method;  // of the followed request
    std::string body;
    bool authorized;  // Authorization still sent
  } cases[] = {
      {307, "/to", "POST", "payload", true}, {308, "to", "POST", "payload", true},
      {303, "/to?q=1", "GET", "", true},     {302, "/to", "GET", "", true},
      {301, "./to", "GET", "", true},        {307, other_origin + "/to", "POST", "payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    // Every case expects exactly one request to /to, so what the previous case left in the stub
    // has to go first.
    stub.Reset();
    stub.Script(R"([{"path":"/from","status":)" + std::to_string(c.status) + R"(,"headers":{"Location":")" +
                c.location + R"("}},{"path":"/to","status":200,"body":"landed"}])");
    Request req{"POST", stub.BaseURL() + "/from", {{"Content-Type", "text/plain"}}, "payload"};
    req.SetHeader("Authorization", "Bearer t0k");
    auto resp = Do(base::Context::Background(), req, seconds(5), kMiB);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "landed");
    auto to = stub.Requests("/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].method, c.method);
    EXPECT_EQ(to[0].body, c.body);
    EXPECT_EQ(to[0].Header("Authorization"), c.authorized ? "Bearer t0k" : "");
  }
}

TEST_F(HTTPTest, RedirectLimitsAndRedirectsNotFollowed) {
  stub.Script(R"([{"path":"/loop","status":302,"headers":{"Location":"/loop"},"repeat":true}])");
  auto resp = Get(stub.BaseURL() + "/loop");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/loop\": stopped after 10 redirects");
  // The first request plus the 10 redirects allowed; the redirect in the eleventh answer is the
  // one refused.
  EXPECT_EQ(stub.Requests("/loop").size(), 11u);
  // A redirect elsewhere than http or https is refused.
  stub.Script(R"([{"path":"/file","status":302,"headers":{"Location":"file:///etc/passwd"}}])");
  resp = Get(stub.BaseURL() + "/file");
  ASSERT_FALSE(resp);
  // libcurl reports an unsupported protocol, and Do words it as a redirect error because the last
  // answer was a 3xx with a Location.
  EXPECT_EQ(resp.error().message(),
            "Get \"" + stub.BaseURL() + "/file\": redirect: unsupported protocol scheme \"file\"");
  // Without following, the redirect itself is the answer and nothing else is asked.
  stub.Script(R"([{"path":"/moved","status":307,"headers":{"Location":"/elsewhere"},"body":"see there"}])");
  Request req{"POST", stub.BaseURL() + "/moved", {}, "secret=1"};
  req.follow_redirects = false;
  resp = Do(base::Context::Background(), req, seconds(5), kMiB);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusText(), "307 Temporary Redirect");
  EXPECT_EQ(resp->Header("Location"), "/elsewhere");
  EXPECT_TRUE(stub.Requests("/elsewhere").empty());
}

// A CONNECT proxy on loopback that records the tunnels it opened and relays
// their bytes.
class ConnectProxy {
 public:
  ConnectProxy() : server_([this](int fd) { Serve(fd); }) {}
  // Runs before the members are destroyed, so a Relay still copying sees stop_ and returns, and
  // the server's thread can end.
  ~ConnectProxy() { stop_ = true; }

  std::string URL() const { return server_.BaseURL(); }
  // Returns a copy under the lock, since Serve adds to the list on the server's thread.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  size_t RelayedBytes() const { return relayed_; }

 private:
  void Serve(int client) {
    std::string head = testsupport::ReadRequest(client);
    if (!head.starts_with("CONNECT ")) return;
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the port of the target is used; the connection goes to loopback whatever host was asked
    // for.
    addr.sin_port = htons(uint16_t(std::stoi(target.substr(target.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      testsupport::WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(upstream);
      return;
    }
    // After this answer the connection carries raw bytes. The TLS handshake runs between the
    // client and the target, and the proxy sees only encrypted data.
    testsupport::WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(client, upstream);
    ::close(upstream);
  }

  // Copies bytes both ways until one side closes, or the proxy stops.
  void Relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 100 ms timeout bounds how long a quiet tunnel takes to notice stop_.
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too: read then returns zero or less and ends the relay,
        // where skipping them would leave poll returning at once, over and over.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !testsupport::WriteAll(i == 0 ? b : a, std::string_view(buf, size_t(n)))) return;
        relayed_ += size_t(n);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> targets_;
  std::atomic<size_t> relayed_{0};
  std::atomic<bool> stop_{false};
  // Being last also means it is built last, so the mutex, list and flags exist before the first
  // connection can call Serve.
  testsupport::RawServer server_;  // last: its thread stops before the rest goes
};

// A real HTTPS server (the stand-in with a certificate made for the test)
// and a plain one beside it.
class HTTPSTest : public ::testing::Test {
 protected:
  HTTPSTest() : cert(testsupport::MakeTestCert(dir.path())), tls(cert.cert_file, cert.key_file) {
    // SetOptions reads this variable for each request, so a test can change what is trusted
    // between two calls.
    env.Set("SSL_CERT_FILE", cert.cert_file);
    // Proxy settings of the machine running the tests would otherwise divert these requests.
    // HTTP_PROXY in capitals is absent because libcurl does not read it.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.Unset(name);
    }
  }

  // Declaration order matters: the certificate is written into dir, and tls needs the
  // certificate's files when it is built.
  testsupport::TempDir dir;
  testsupport::TestCert cert;
  testsupport::StubServer tls;
  testsupport::StubServer plain;
  testsupport::ScopedEnv env;
};

TEST_F(HTTPSTest, CertificateMustBeTrustedAndNameTheHost) {
  tls.Script(R"([{"path":"/a","body":"hello","repeat":true}])");
  auto ok = Get(tls.BaseURL() + "/a");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "hello");

  // Trusted, but made for another name.
  testsupport::TempDir other_dir;
  auto other = testsupport::MakeTestCert(other_dir.path(), "DNS:other.example");
  testsupport::StubServer wrong_name(other.cert_file, other.key_file);
  // Makes this certificate trusted, which leaves the host name as the only thing wrong with it.
  env.Set("SSL_CERT_FILE", other.cert_file);
  auto name = Get(wrong_name.BaseURL() + "/a");
  ASSERT_FALSE(name);
  EXPECT_TRUE(Contains(name.error().message(), "127.0.0.1")) << name.error().message();

  // Not trusted: the system store knows nothing of the test's certificate.
  env.Unset("SSL_CERT_FILE");
  auto untrusted = Get(tls.BaseURL() + "/b");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(Contains(untrusted.error().message(), "certificate")) << untrusted.error().message();
  // The handshake fails before any HTTP is sent, so the server has no record of the request. The
  // connection kept from the first call is no way around this, because libcurl reuses one only
  // under the same CA settings.
  EXPECT_TRUE(tls.Requests("/b").empty());
  EXPECT_TRUE(wrong_name.Requests().empty());
}

TEST_F(HTTPSTest, NeverRedirectedToPlainHTTP) {
  const std::string target = plain.BaseURL() + "/landing";
  tls.Script(R"([{"path":"/a","status":302,"headers":{"Location":")" + target + R"("}},
                 {"path":"/b","status":307,"headers":{"Location":")" +
             target + R"("}}])");
  auto get = Get(tls.BaseURL() + "/a");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "Get \"" + tls.BaseURL() + "/a\": redirect to \"" + target +
                                       "\" refused: https is never redirected to http");
  // A followed 307 would repeat the body, so this request would carry the refresh token to the
  // plain server in clear text. That server's empty log shows that nothing arrived.
  Request post{"POST", tls.BaseURL() + "/b", {{"Authorization", "Bearer t0k"}}, "refresh_token=r1"};
  auto posted = Do(base::Context::Background(), post, seconds(5), kMiB);
  ASSERT_FALSE(posted);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(HTTPSTest, ProxyFromTheEnvironment) {
  tls.Script(R"([{"path":"/a","body":"through","repeat":true}])");
  ConnectProxy proxy;
  env.Set("https_proxy", proxy.URL());

  // no_proxy names the server: straight there.
  env.Set("no_proxy", "127.0.0.1");
  auto direct = Get(tls.BaseURL() + "/a");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(proxy.Targets().empty());

  env.Unset("no_proxy");
  // The direct connection from the call before may still be open, but libcurl does not use it for
  // a request that goes through a proxy, so a tunnel is opened.
  auto tunneled = Get(tls.BaseURL() + "/a");
  ASSERT_TRUE(tunneled) << tunneled.error().message();
  EXPECT_EQ(tunneled->body, "through");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(tls.Port())});
  EXPECT_GT(proxy.RelayedBytes(), 0u);
}

TEST(HTTPCodecTest, QueryEscapeAndParse) {
  // Escaping works on bytes: é is two bytes in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  std::vector<std::pair<std::string, std::string>> vals;
  EXPECT_TRUE(ParseQuery("access_token=a%2Bb&x=1+2&empty=", vals));
  ASSERT_EQ(vals.size(), 3u);
  // Decoding is a single pass, so the plus that comes out of %2B is not turned into a space,
  // unlike the literal one in "1+2".
  EXPECT_EQ(vals[0].second, "a+b");
  EXPECT_EQ(vals[1].second, "1 2");
  // ParseQuery appends to the vector and does not empty it.
  vals.clear();
  // z is no hex digit, so the pair is left out and the result is false; pairs after a bad one
  // would still be read.
  EXPECT_FALSE(ParseQuery("bad=%zz", vals));
}

}  // namespace
}  // namespace mirn::http
