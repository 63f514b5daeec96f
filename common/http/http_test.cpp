#include "common/http/http.hpp"

#include <gtest/gtest.h>

#include <thread>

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

TEST(HTTPCodecTest, QueryEscapeParseAndBase64) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  std::vector<std::pair<std::string, std::string>> vals;
  EXPECT_TRUE(ParseQuery("access_token=a%2Bb&x=1+2&empty=", vals));
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].second, "a+b");
  EXPECT_EQ(vals[1].second, "1 2");
  vals.clear();
  EXPECT_FALSE(ParseQuery("bad=%zz", vals));
  EXPECT_EQ(Base64("mirn-cli:"), "bWlybi1jbGk6");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("a"), "YQ==");
}

}  // namespace
}  // namespace mirn::http
