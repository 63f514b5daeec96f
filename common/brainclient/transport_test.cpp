/*
 * Runs the transport against a scripted local server and checks both ends: what the server
 * received and what the caller gets back. Each test scripts an answer, makes a call with a fixed
 * token and compares the error text exactly where it can, since the prefixes tell which step
 * failed. Failures before sending are also checked by the server having recorded no request.
 */
#include "common/brainclient/transport.hpp"

#include <gtest/gtest.h>

#include "common/base/text.hpp"

#include "tests/support/listen.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::brainclient {
namespace {

// Hands out a fixed token or a fixed error.
class FixedTokens : public usersession::TokenSource {
 public:
  explicit FixedTokens(base::Result<usersession::Token> r) : r_(std::move(r)) {}
  // Returns the same stored result on every call, so a test fixes success or failure when it makes
  // the source.
  base::Result<usersession::Token> GetToken() override { return r_; }

 private:
  base::Result<usersession::Token> r_;
};

class TransportTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test starts with its own stub.
  testsupport::StubServer stub;

  Transport Make(base::Result<usersession::Token> tok = usersession::Token{"tok-1", "Bearer", "", {}}) {
    Transport t;
    t.BaseURL = stub.BaseURL();
    t.Auth = TokenSource(std::make_shared<FixedTokens>(std::move(tok)));
    return t;
  }

  // Scripts one answer for /p.
  void Answer(int status, const std::string& body_json_string) {
    // The body goes into the script as raw JSON, so a text body must bring its own quotes: "\"\""
    // scripts an empty string.
    stub.Script(R"([{"path":"/p","status":)" + std::to_string(status) + R"(,"body":)" + body_json_string + "}]");
  }
};

BodyEncoder Body(std::string json) {
  // The text is captured by value, so the encoder does not depend on the argument's lifetime.
  return [json]() -> base::Result<std::string> { return json; };
}

TEST_F(TransportTest, SuccessStatusesWithAndWithoutOut) {
  std::string seen;
  OutDecoder out = [&](std::string_view b) -> base::Status {
    // Stands in for a JSON decoder, which cannot accept empty input.
    if (b.empty()) return base::Fail("unexpected end of JSON input");
    seen = b;
    return {};
  };
  Answer(201, R"("{\"id\":\"x\"}")");
  ASSERT_TRUE(Make().Do(base::Context::Background(), "POST", "/p", Body("{}"), out));
  EXPECT_EQ(seen, R"({"id":"x"})");

  // The status is a success, but the decoder still sees the empty body; its refusal comes back
  // with the "decode" prefix.
  Answer(204, "\"\"");
  auto st = Make().Do(base::Context::Background(), "POST", "/p", Body("{}"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "decode: unexpected end of JSON input");

  // The same empty answer succeeds when there is no decoder to run.
  Answer(204, "\"\"");
  EXPECT_TRUE(Make().Do(base::Context::Background(), "DELETE", "/p", nullptr, nullptr));
}

TEST_F(TransportTest, HeadersOfGetAndPost) {
  Answer(200, "{}");
  ASSERT_TRUE(Make().Do(base::Context::Background(), "GET", "/p", nullptr, nullptr));
  Answer(200, "{}");
  ASSERT_TRUE(Make().Do(base::Context::Background(), "POST", "/p", Body(R"({"a":1})"), nullptr));
  // Holds both requests in the order sent, although the stub was scripted anew between them.
  auto reqs = stub.Requests("/p");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // A GET without an encoder must not claim a content type.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
}

TEST_F(TransportTest, AuthorizerReplacesEarlierAuthorization) {
  Answer(200, "{}");
  auto t = Make();
  auto req = t.newRequest("GET", "/p", nullptr);
  ASSERT_TRUE(req);
  // Added straight to the list in lower case, so the authorizer has to match the name without
  // regard to case to replace it.
  req->headers.emplace_back("authorization", "Basic old");
  ASSERT_TRUE(t.DoRequest(base::Context::Background(), *req, nullptr));
  auto got = stub.Requests("/p");
  ASSERT_EQ(got.size(), 1u);
  int count = 0;
  // Counts both spellings, because reading a single header value would not reveal a second one
  // left behind.
  for (const auto& h : got[0].headers) count += (h.first == "Authorization" || h.first == "authorization");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-1");
}

TEST_F(TransportTest, ErrorStatuses) {
  // With an empty body the message still ends in the separator, as the excerpt is appended
  // unconditionally.
  Answer(401, "\"\"");
  auto st = Make().Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnauthorized));
  EXPECT_EQ(st.error().message(), "mirn-brain: unauthorized: ");

  Answer(401, R"("token expired")");
  st = Make().Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  EXPECT_EQ(st.error().message(), "mirn-brain: unauthorized: token expired");

  // Line breaks, indentation and the trailing blank line must survive: a short body is quoted
  // without trimming.
  const std::string body = "line one\n  line two\n\n";
  stub.Script(
      R"([{"path":"/p","status":500,"headers":{"Content-Type":"text/plain"},"body":"line one\n  line two\n\n"}])");
  st = Make().Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mirn-brain returned HTTP 500: " + body);
  // The status and body can be read from the error as fields, without taking the message apart.
  const HTTPError* he = base::As<HTTPError>(st.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 500);
  EXPECT_EQ(he->Body, body);
  EXPECT_FALSE(base::Is(st.error(), ErrUnauthorized));
}

// A server that echoes the request into its error answer (the
// Authorization header included), and one whose error body is megabytes
// long: the error holds an excerpt, and no token.
TEST_F(TransportTest, ErrorBodiesAreCutAndHoldNoToken) {
  // Both tokens begin with "tok-secret", so one search for that prefix finds a leak of either.
  const usersession::Token tok{"tok-secret-access", "Bearer", "tok-secret-refresh", {}};
  struct Case {
    std::string name;
    std::string script;
    bool unauthorized;
  };
  const Case cases[] = {
      {"401 echoing the request", R"([{"path":"/p","status":401,"body":"bad token; you sent:\n","echo":true}])", true},
      {"403 naming the refresh token too",
       R"([{"path":"/p","status":403,"body":"tok-secret-refresh is not yours","echo":true}])", false},
      {"500 with a body of megabytes", R"([{"path":"/p","status":500,"echo":true,"echo_repeat":20000}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub.Script(c.script);
    auto st = Make(tok).Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    EXPECT_EQ(msg.find("tok-secret"), std::string::npos) << msg;
    // The 64 bytes leave room for the words before the excerpt; "mirn-brain returned HTTP 500: "
    // takes 30.
    EXPECT_LE(msg.size(), 64 + base::kErrorExcerptMax) << "the body is cut";
    EXPECT_EQ(base::Is(st.error(), ErrUnauthorized), c.unauthorized);
    // A 401 is reported through ErrUnauthorized and carries no HTTPError record, so the record is
    // looked for only in the other cases.
    if (!c.unauthorized) {
      const HTTPError* he = base::As<HTTPError>(st.error());
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->Body.find("tok-secret"), std::string::npos);
      EXPECT_LE(he->Body.size(), base::kErrorExcerptMax + 3);
    }
    // What the server echoed is still recognisable, masked.
    if (c.name.starts_with("401")) {
      EXPECT_NE(msg.find("Bearer [redacted]"), std::string::npos) << msg;
    }
  }
}

// An authorizer error passes through send without the "http" prefix, and the original cause can
// still be found in it.
TEST_F(TransportTest, FailingTokenSourceSendsNothing) {
  auto t = Make(base::Fail(usersession::ErrSessionExpired));
  auto st = t.Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acquire bearer token: session expired; re-authentication required");
  EXPECT_TRUE(base::Is(st.error(), usersession::ErrSessionExpired));
  // Asks for requests to any path: the call must end before anything reaches the server.
  EXPECT_TRUE(stub.Requests().empty());
}

// Takes three failures in the order of the call: encoding the body, connecting, and waiting for
// the answer.
TEST_F(TransportTest, MarshalAndExchangeFailures) {
  auto st = Make().Do(
      base::Context::Background(), "POST", "/p", []() -> base::Result<std::string> { return base::Fail("bad record"); },
      nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal body: bad record");
  EXPECT_TRUE(stub.Requests().empty());

  testsupport::RefusingPort nobody;
  // Has no authorizer, which is allowed, so the call goes straight to the exchange.
  Transport dead;
  dead.BaseURL = "http://127.0.0.1:" + std::to_string(nobody.port());
  st = dead.Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest is the connection error's own wording.
  EXPECT_TRUE(st.error().message().starts_with("http: Get \"" + dead.BaseURL + "/p\": ")) << st.error().message();

  stub.Script(R"([{"path":"/p","delay":3}])");
  auto slow = Make();
  // Replaces the 30 s fallback with a limit shorter than the scripted delay; the message must
  // quote this 200 ms.
  slow.HTTP = std::chrono::milliseconds(200);
  st = slow.Do(base::Context::Background(), "GET", "/p", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: Get \"" + stub.BaseURL() + "/p\": timed out after 200ms (overall limit)");
}

}  // namespace
}  // namespace mirn::brainclient
