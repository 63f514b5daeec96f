#include "common/http/http.hpp"

#include <gtest/gtest.h>

#include "common/base/text.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/raw_server.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HTTPTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
};

TEST_F(HTTPTest, FollowsRedirectsAndReportsLastAnswer) {
  stub.Script(R"([{"path":"/a","status":302,"headers":{"Location":"/b"}},
                  {"path":"/b","status":418,"headers":{"X-Thing":"yes"},"body":"short and stout"}])");
  auto resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/a", {}, ""}, seconds(5));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->Header("x-thing"), "yes");
  EXPECT_EQ(resp->body, "short and stout");
  EXPECT_EQ(stub.Requests().size(), 2u);
}

TEST_F(HTTPTest, SendsOnlyTheHeadersAsked) {
  Request req{"POST", stub.BaseURL() + "/echo", {{"X-One", "1"}}, "payload"};
  stub.Script(R"([{"path":"/echo","status":204}])");
  auto resp = Do(base::Context::Background(), req, seconds(5));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusText(), "204 No Content");
  auto got = stub.Requests("/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(got[0].Header("X-One"), "1");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST_F(HTTPTest, CutsBodyAtLimit) {
  stub.Script(R"([{"path":"/big","body":"0123456789"}])");
  auto resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/big", {}, ""}, seconds(5), 4);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "0123");
}

TEST_F(HTTPTest, OverallLimitEndsSilentServer) {
  stub.Script(R"([{"path":"/slow","delay":5}])");
  auto start = std::chrono::steady_clock::now();
  auto resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/slow", {}, ""}, milliseconds(300));
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/slow\": timed out after 300ms (overall limit)");
}

TEST_F(HTTPTest, CancelledContextEndsExchangeInFlight) {
  stub.Script(R"([{"path":"/slow","delay":5}])");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = Do(ctx, {"GET", stub.BaseURL() + "/slow", {}, ""}, seconds(30));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/slow\": context canceled");
}

TEST(HTTPErrorsTest, UnsupportedSchemeAndRefusedConnection) {
  auto empty = Do(base::Context::Background(), {"GET", "/x", {}, ""}, seconds(1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Get \"/x\": unsupported protocol scheme \"\"");
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  auto refused = Do(base::Context::Background(), {"POST", url, {}, ""}, seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Post \"" + url + "\": ")) << refused.error().message();
}

// Requests as a raw server saw them, for tests that check the exact bytes.
class Recorder {
 public:
  void Add(std::string request) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(request));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(HTTPFramingTest, AnswersAsServersSendThem) {
  const std::string big_headers = [] {
    std::string h = "HTTP/1.1 200 OK\r\n";
    while (h.size() < 70000) h += "X-Filler: " + std::string(100, 'f') + "\r\n";
    return h + "Content-Length: 0\r\n\r\n";
  }();
  struct Case {
    std::string name;
    std::string answer;
    bool keep_open;  // the server waits for the client to close: framing must end the body
    size_t max_body;
    int status;
    std::string body;   // expected on success
    std::string error;  // part of the expected error text; "" for success
  } cases[] = {
      {"content length, connection kept", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, kUnlimited,
       200, "hello", ""},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=\"v\"\r\nWiki\r\n5\r\npedia\r\n"
       "E ; x\r\n in\r\n\r\nchunks.\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n",
       true, kUnlimited, 200, "Wikipedia in\r\n\r\nchunks.", ""},
      {"chunked cut at max body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n",
       true, 6, 200, "Wikipe", ""},
      {"content length cut at max body", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789", true, 4,
       200, "0123", ""},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, kUnlimited, 200, "all of it", ""},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       true, kUnlimited, 201, "ok", ""},
      {"no body for 204 and no reason phrase", "HTTP/1.1 204\r\n\r\n", true, kUnlimited, 204, "", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", true, kUnlimited, 200, "hi", ""},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, kUnlimited, 0, "",
       "connection closed after 3 of 10 body bytes"},
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, kUnlimited, 0,
       "", "connection closed inside the chunked body"},
      {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false,
       kUnlimited, 0, "", "connection closed inside the chunked body"},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Le", false, kUnlimited, 0, "",
       "connection closed inside the response headers"},
      {"empty reply", "", false, kUnlimited, 0, "", "empty reply from server"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, kUnlimited, 0, "", "malformed HTTP status line \"SSH-2.0"},
      {"oversized header block", big_headers, true, kUnlimited, 0, "", "response headers exceed 65536 bytes"},
      {"endless status line", std::string(1 << 20, 'H'), true, kUnlimited, 0, "",
       "response headers exceed 65536 bytes"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, kUnlimited, 0, "",
       "malformed chunk size line \"zz\""},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", true,
       kUnlimited, 0, "", "malformed chunk size line"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n", true,
       kUnlimited, 0, "", "malformed chunk end \"cd\""},
      {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, kUnlimited, 0, "",
       "invalid Content-Length \"-1\""},
      {"conflicting content lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", true,
       kUnlimited, 0, "", "conflicting Content-Length values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawServer server([&](int fd) {
      testsupport::ReadRequest(fd);
      testsupport::WriteAll(fd, c.answer);
      if (c.keep_open) testsupport::WaitForClose(fd);
    });
    const std::string url = server.BaseURL() + "/x";
    auto resp = Do(base::Context::Background(), {"GET", url, {}, ""}, seconds(5), c.max_body);
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.body);
    } else {
      ASSERT_FALSE(resp) << resp->body;
      const std::string& msg = resp.error().message();
      EXPECT_TRUE(msg.starts_with("Get \"" + url + "\": ")) << msg;
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    }
  }
}

TEST(HTTPFramingTest, ReasonPhraseAndHeadersOfTheAnswer) {
  testsupport::RawServer server([&](int fd) {
    std::string req = testsupport::ReadRequest(fd);
    bool head = req.starts_with("HEAD ");
    testsupport::WriteAll(fd, head ? "HTTP/1.1 404\r\nContent-Length: 50\r\n\r\n"
                                   : "HTTP/1.1 200 Fine Thanks\r\nX-A: 1\r\nx-a: 2\r\nX-Long: a\r\n  b\r\n"
                                     "Content-Length: 0\r\n\r\n");
    testsupport::WaitForClose(fd);
  });
  auto got = Do(base::Context::Background(), {"GET", server.BaseURL() + "/", {}, ""}, seconds(5));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->StatusText(), "200 Fine Thanks");
  EXPECT_EQ(got->Header("X-A"), "1");
  EXPECT_EQ(got->Header("X-Long"), "a b");
  // A HEAD answer announces a length but has no body: nothing is waited for.
  auto head = Do(base::Context::Background(), {"HEAD", server.BaseURL() + "/", {}, ""}, seconds(5));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->StatusText(), "404 Not Found");
  EXPECT_EQ(head->body, "");
}

TEST(HTTPRequestTest, SendsTheExactRequestHead) {
  Recorder seen;
  auto serve = [&](int fd) {
    seen.Add(testsupport::ReadRequest(fd));
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  };
  testsupport::RawServer v4(serve);
  testsupport::RawServer v6(serve, true);
  auto post = Do(base::Context::Background(),
                 {"POST",
                  v4.BaseURL() + "/a%2Fb/c d?x=%20y&z#frag",
                  {{"X-Z", "z"}, {"Content-Type", "text/plain"}},
                  "bo"},
                 seconds(5));
  ASSERT_TRUE(post) << post.error().message();
  auto put = Do(base::Context::Background(), {"PUT", v6.BaseURL(), {{"User-Agent", "mine"}}, ""}, seconds(5));
  ASSERT_TRUE(put) << put.error().message();
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "POST /a%2Fb/c%20d?x=%20y&z HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v4.port()) +
                        "\r\nUser-Agent: mirn-acp/" MIRN_BUILD_VERSION
                        "\r\nX-Z: z\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nbo");
  EXPECT_EQ(all[1], "PUT / HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()) +
                        "\r\nUser-Agent: mine\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HTTPRequestTest, RefusesRequestsThatCannotBeSentSafely) {
  std::atomic<int> connections{0};
  testsupport::RawServer server([&](int fd) {
    ++connections;
    testsupport::ReadRequest(fd);
  });
  const std::string base = server.BaseURL();
  const std::string host_port = base.substr(7);
  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {{"GET", "http://user:secret@" + host_port + "/", {}, ""},
       "Get \"http://user:secret@" + host_port + "/\": credentials in the URL are not sent; use a header"},
      {{"GET", base + "/", {{"X-Bad", "a\r\nInjected: 1"}}, ""},
       "Get \"" + base + "/\": invalid header field value for \"X-Bad\""},
      {{"GET", base + "/", {{"Bad Name", "x"}}, ""}, "Get \"" + base + "/\": invalid header field name \"Bad Name\""},
      {{"GE T", base + "/", {}, ""}, "Ge t \"" + base + "/\": invalid method \"GE T\""},
      {{"GET", "http://127.0.0.1:99999/", {}, ""}, "Get \"http://127.0.0.1:99999/\": invalid port \"99999\""},
      {{"GET", "http:///path", {}, ""}, "Get \"http:///path\": no host in URL"},
      {{"GET", "http://a b/", {}, ""}, "Get \"http://a b/\": invalid host \"a b\""},
      {{"GET", "ftp://x/", {}, ""}, "Get \"ftp://x/\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto resp = Do(base::Context::Background(), c.req, seconds(5));
    ASSERT_FALSE(resp) << c.req.url;
    EXPECT_EQ(resp.error().message(), c.error);
  }
  EXPECT_EQ(connections.load(), 0) << "refused requests must not reach the server";
}

TEST_F(HTTPTest, RedirectsChangeMethodAndKeepCredentialsAtHome) {
  const std::string other_origin = "http://localhost:" + std::to_string(stub.Port());
  struct Case {
    int status;
    std::string location;
    std::string method;  // of the followed request
    std::string body;
    bool authorized;  // Authorization still sent
  } cases[] = {
      {307, "/to", "POST", "payload", true},
      {308, "to", "POST", "payload", true},
      {303, "/to?q=1", "GET", "", true},
      {302, "/to", "GET", "", true},
      {301, "./to", "GET", "", true},
      {307, other_origin + "/to", "POST", "payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    stub.Reset();
    stub.Script(R"([{"path":"/from","status":)" + std::to_string(c.status) + R"(,"headers":{"Location":")" +
                c.location + R"("}},{"path":"/to","status":200,"body":"landed"}])");
    Request req{"POST", stub.BaseURL() + "/from", {{"Content-Type", "text/plain"}}, "payload"};
    req.SetHeader("Authorization", "Bearer t0k");
    auto resp = Do(base::Context::Background(), req, seconds(5));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "landed");
    auto to = stub.Requests("/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].method, c.method);
    EXPECT_EQ(to[0].body, c.body);
    EXPECT_EQ(to[0].HasHeader("Content-Type"), c.method == "POST");
    EXPECT_EQ(to[0].Header("Authorization"), c.authorized ? "Bearer t0k" : "");
  }
}

TEST_F(HTTPTest, RedirectLoopStopsAfterTen) {
  stub.Script(R"([{"path":"/loop","status":302,"headers":{"Location":"/loop"},"repeat":true}])");
  auto resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/loop", {}, ""}, seconds(5));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + stub.BaseURL() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(stub.Requests("/loop").size(), 11u);
  // A redirect elsewhere than http or https is refused.
  stub.Script(R"([{"path":"/file","status":302,"headers":{"Location":"file:///etc/passwd"}}])");
  resp = Do(base::Context::Background(), {"GET", stub.BaseURL() + "/file", {}, ""}, seconds(5));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + stub.BaseURL() + "/file\": redirect: unsupported protocol scheme \"file\"");
}

TEST(HTTPCodecTest, QueryEscapeParseAndBase64) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  std::vector<std::pair<std::string, std::string>> vals;
  EXPECT_TRUE(ParseQuery("access_token=a%2Bb&x=1+2&empty=", vals));
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].second, "a+b");
  EXPECT_EQ(vals[1].second, "1 2");
  vals.clear();
  EXPECT_FALSE(ParseQuery("bad=%zz", vals));
  EXPECT_EQ(base::Base64("mirn-cli:"), "bWlybi1jbGk6");
  EXPECT_EQ(base::Base64("ab"), "YWI=");
  EXPECT_EQ(base::Base64("a"), "YQ==");
}

}  // namespace
}  // namespace mirn::http
