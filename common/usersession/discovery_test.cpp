/*
 * Runs discovery against a local stub server, mostly by scripting one answer, fetching, and
 * comparing the error text. The cases follow the order of the checks in the code: transport,
 * status, decoding, endpoints, issuer. Exact messages or prefixes show which check stopped the
 * call, not merely that it failed. The last two tests measure elapsed time as well, because a
 * stalled provider must not hold the caller.
 */
#include "common/usersession/discovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/listen.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::usersession {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One canned answer for `path` with `body` sent verbatim as JSON text.
std::string OneAnswer(const std::string& path, const std::string& body) {
  // The body goes in as a JSON string, so dump() escapes its quotes and even a malformed document
  // fits into a well-formed script.
  return nlohmann::json::array({{{"path", path}, {"body", body}}}).dump();
}

// The framework builds a new fixture for each test, so scripts and recorded requests do not carry
// over from one test to the next.
class DiscoveryTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
};

TEST_F(DiscoveryTest, TrailingSlashesFetchSameDocument) {
  // The document names ".../realms/x": one trailing slash aside, the issuer must be that.
  for (const std::string suffix : {"", "/", "///"}) {
    auto cfg = FetchOIDCConfig(base::Context::Background(), stub.BaseURL() + "/realms/x" + suffix);
    // One slash is taken off before the comparison, which leaves "x//" against the document's "x".
    // The fetch itself succeeds, since the URL is built with all trailing slashes removed.
    if (suffix == "///") {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().message().find("names another issuer") != std::string::npos) << cfg.error().message();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Issuer, stub.BaseURL() + "/realms/x");
    EXPECT_EQ(cfg->TokenEndpoint, stub.BaseURL() + "/token");
    EXPECT_EQ(cfg->AuthorizationEndpoint, stub.BaseURL() + "/authorize");
    EXPECT_EQ(cfg->DeviceAuthorizationEndpoint, stub.BaseURL() + "/device");
  }
  // Three requests, not two: the issuer is compared only after the answer has arrived, so the
  // rejected spelling was fetched as well.
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/realms/x/.well-known/openid-configuration");
    EXPECT_FALSE(r.HasHeader("Accept"));
  }
}

// 201 and 204 are here because other success codes are refused too. The scripted body has both
// endpoints but no issuer, so the exact message also proves that the status is judged before the
// document.
TEST_F(DiscoveryTest, StatusOtherThan200Fails) {
  const std::string doc = "/.well-known/openid-configuration";
  const std::string url = stub.BaseURL() + doc;
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {404, "404 Not Found"}, {201, "201 Created"}, {204, "204 No Content"}, {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    stub.Script(R"([{"path":")" + doc + R"(","status":)" + std::to_string(c.status) +
                R"(,"body":{"authorization_endpoint":"a","token_endpoint":"t"}}])");
    auto cfg = FetchOIDCConfig(base::Context::Background(), stub.BaseURL());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "GET " + url + ": " + c.want);
  }
}

TEST_F(DiscoveryTest, DocumentChecks) {
  const std::string doc = "/x/.well-known/openid-configuration";
  // For the malformed body the position is 2 because "n" could still begin "null" and the "o"
  // after it cannot. Text after a complete value is accepted, as the "trailing garbage" case
  // shows.
  struct Case {
    const char* body;
    const char* want;  // "" = success
  } cases[] = {
      {R"({"token_endpoint":"t","authorization_endpoint":""})",
       "oidc discovery at ISSUER missing authorization or token endpoint"},
      {R"({"authorization_endpoint":"a"})", "oidc discovery at ISSUER missing authorization or token endpoint"},
      {R"(null)", "oidc discovery at ISSUER missing authorization or token endpoint"},
      {R"({"issuer":"DOC","authorization_endpoint":"a","token_endpoint":"t"} trailing garbage)", ""},
      {R"({"issuer":"DOC/","authorization_endpoint":"a","token_endpoint":"t"})", ""},
      {R"({"authorization_endpoint":"a","token_endpoint":"t"})",
       "oidc discovery at ISSUER names another issuer \"\"; its endpoints are not used"},
      {R"({"issuer":"https://evil.example/x","authorization_endpoint":"a","token_endpoint":"https://evil.example/t"})",
       "oidc discovery at ISSUER names another issuer \"https://evil.example/x\"; its endpoints are not used"},
      {R"({"authorization_endpoint":"a","token_endpoint":7})", "decode oidc discovery: "},
      {R"(not json, refresh_token=secret)", "decode oidc discovery: not valid JSON (at byte 2)"},
  };
  // The configured issuer ends in a slash, so the "DOC" case differs from it by that slash and the
  // "DOC/" case matches exactly; both must pass.
  const std::string issuer = stub.BaseURL() + "/x/";
  for (const auto& c : cases) {
    std::string body = c.body;
    // The stub's address is known only at run time, so the table holds placeholders that are
    // filled in here and, for the expected text, below.
    if (auto pos = body.find("DOC"); pos != std::string::npos) body.replace(pos, 3, stub.BaseURL() + "/x");
    stub.Script(OneAnswer(doc, body));
    auto cfg = FetchOIDCConfig(base::Context::Background(), issuer);
    std::string want = c.want;
    if (auto pos = want.find("ISSUER"); pos != std::string::npos) want.replace(pos, 6, issuer);
    if (want.empty()) {
      EXPECT_TRUE(cfg) << c.body;
    } else {
      ASSERT_FALSE(cfg) << c.body;
      // Only the beginning is compared, because the entry for a numeric token_endpoint leaves out
      // the reader's own wording.
      EXPECT_TRUE(cfg.error().message().starts_with(want)) << cfg.error().message();
      // The malformed body contains this word, so the check fails if a parse error ever quotes its
      // input.
      EXPECT_EQ(cfg.error().message().find("secret"), std::string::npos);
    }
  }
}

TEST(DiscoveryFailureTest, UnreachableEmptyAndSilentProviders) {
  testsupport::RefusingPort nobody;
  std::string dead = "http://127.0.0.1:" + std::to_string(nobody.port());
  auto cfg = FetchOIDCConfig(base::Context::Background(), dead);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("fetch oidc discovery: Get \"" + dead)) << cfg.error().message();

  // An empty issuer leaves just the well-known path, which has no scheme, so the request fails
  // before any provider is involved.
  cfg = FetchOIDCConfig(base::Context::Background(), "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "fetch oidc discovery: Get \"/.well-known/openid-configuration\": unsupported protocol scheme \"\"");

  testsupport::StubServer stub;
  stub.Script(R"([{"path":"/.well-known/openid-configuration","delay":5}])");
  auto start = std::chrono::steady_clock::now();
  cfg = fetchOIDCConfig(base::Context::Background(), stub.BaseURL(), milliseconds(300));
  ASSERT_FALSE(cfg);
  // The bound is far above the 300 ms limit to allow for a slow machine, yet below the default 10
  // seconds, so it would expose an ignored limit argument.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_TRUE(cfg.error().message().starts_with("fetch oidc discovery: ")) << cfg.error().message();
}

TEST(DiscoveryFailureTest, CancelledContextEndsExchangeAtOnce) {
  testsupport::StubServer stub;
  stub.Script(R"([{"path":"/.well-known/openid-configuration","delay":5}])");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The wait is capped at 500 rounds of 10 ms, about 5 seconds. If no request shows up by then,
  // the cancel comes anyway, too late for the 4-second check below.
  std::thread canceller([&] {
    // Cancel once the provider holds the request, so the client is reading.
    for (int i = 0; i < 500 && stub.Requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cfg = FetchOIDCConfig(ctx, stub.BaseURL());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a joinable
  // std::thread would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  // The cause must still be recognisable after fetchOIDCConfig has wrapped it, so callers can tell
  // a cancel from a failing provider.
  EXPECT_TRUE(base::Is(cfg.error(), base::ErrCanceled));
  EXPECT_TRUE(cfg.error().message().starts_with("fetch oidc discovery: Get ")) << cfg.error().message();
}

}  // namespace
}  // namespace mirn::usersession
