#include "common/usersession/tokensource.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/listen.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::usersession {
namespace {

using std::chrono::seconds;
using testsupport::ReadFile;

class TokenSourceTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
  testsupport::TempDir dir;
  const std::string path = dir / "config.json";

  // Writes a session file whose token members are the given ones.
  void WriteSession(const std::string& access, const std::string& refresh, base::Timestamp expiry) {
    Config c;
    c.BrainURL = "http://brain";
    c.Issuer = stub.BaseURL();
    c.ClientID = "mirn cli";
    c.AccessToken = access;
    c.RefreshToken = refresh;
    c.Expiry = expiry;
    c.UserID = "u1";
    ASSERT_TRUE(SaveTo(path, c));
  }

  std::shared_ptr<FileTokenSource> Open() {
    auto cfg = LoadFrom(path);
    EXPECT_TRUE(cfg) << cfg.error().message();
    return NewFileTokenSource(base::Context::Background(), path, std::make_shared<Config>(*cfg),
                              Endpoint{stub.BaseURL() + "/authorize", stub.BaseURL() + "/token"});
  }

  static base::Timestamp In(int secs) { return base::Timestamp::Now().Add(seconds(secs)); }

  std::vector<testsupport::RecordedRequest> TokenRequests() { return stub.Requests("/token"); }
};

TEST_F(TokenSourceTest, ZeroExpiryIsNeverRefreshed) {
  WriteSession("AT", "RT", base::Timestamp{});
  auto ts = Open();
  const std::string before = ReadFile(path);
  for (int i = 0; i < 3; ++i) {
    auto tok = ts->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->AccessToken, "AT");
    EXPECT_EQ(tok->TokenType, "Bearer");
  }
  EXPECT_TRUE(TokenRequests().empty());
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TokenSourceTest, RefreshesTenSecondsBeforeExpiry) {
  struct Case {
    int expires_in;
    bool refreshed;
  } cases[] = {{5, true}, {11, false}, {-60, true}};
  for (const auto& c : cases) {
    stub.Reset();
    WriteSession("AT", "RT", In(c.expires_in));
    auto tok = Open()->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->AccessToken != "AT", c.refreshed) << c.expires_in;
    EXPECT_EQ(TokenRequests().size(), c.refreshed ? 1u : 0u) << c.expires_in;
  }
}

TEST_F(TokenSourceTest, RefreshGrantShapeAndWriteBack) {
  WriteSession("AT", "RT+/=", In(1));
  auto before = base::Timestamp::Now();
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic bWlybitjbGk6");  // "mirn+cli:"
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=RT%2B%2F%3D");

  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, tok->AccessToken);
  EXPECT_EQ(saved->RefreshToken, tok->RefreshToken);
  EXPECT_EQ(saved->RefreshToken, "refresh-1");
  EXPECT_GE(saved->Expiry.UnixNanos(), before.Add(seconds(3600)).UnixNanos());
  EXPECT_EQ(saved->Expiry.offset_seconds, base::Timestamp::Now().offset_seconds);
  EXPECT_EQ(saved->UserID, "u1");
}

TEST_F(TokenSourceTest, AnswerWithoutRefreshTokenKeepsTheOldOne) {
  stub.Configure(R"({"rotate_refresh":false,"expires_in":0})");
  WriteSession("AT", "RT", In(1));
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, tok->AccessToken);
  EXPECT_EQ(saved->RefreshToken, "RT");
  EXPECT_TRUE(saved->Expiry.IsZero());  // no expires_in: no expiry
}

TEST_F(TokenSourceTest, UnchangedTokenCausesNoWrite) {
  WriteSession("AT", "RT", In(3600));
  auto ts = Open();
  ASSERT_TRUE(ts->GetToken());
  unlink(path.c_str());
  // Same tokens, same instant shown with another offset: nothing to write.
  auto cur = ts->tokenLocked();
  ASSERT_TRUE(cur);
  Token same = *cur;
  same.Expiry.offset_seconds += 3600;
  ASSERT_TRUE(ts->persistIfChanged(same));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A new access token with an empty refresh token is written, keeping the old refresh token.
  Token changed{"AT2", "Bearer", "", cur->Expiry};
  ASSERT_TRUE(ts->persistIfChanged(changed));
  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, "AT2");
  EXPECT_EQ(saved->RefreshToken, "RT");
}

TEST_F(TokenSourceTest, PicksUpEveryChangeByAnotherWriterWithoutExchange) {
  WriteSession("AT-one", "RT", base::Timestamp{});
  auto ts = Open();
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-one");
  // Atomic replacement, as the login command does it.
  WriteSession("AT-two", "RT", base::Timestamp{});
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-two");
  // An in-place rewrite of the same size right after the last read.
  std::string text = ReadFile(path);
  text.replace(text.find("AT-two"), 6, "AT-3rd");
  testsupport::WriteFile(path, text);
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-3rd");
  // The same after the file's timestamps have aged past the slack.
  std::this_thread::sleep_for(kFileTimestampSlack + std::chrono::milliseconds(100));
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-3rd");
  text.replace(text.find("AT-3rd"), 6, "AT-4th");
  testsupport::WriteFile(path, text);
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  // A broken file is ignored and the tokens in memory are used.
  testsupport::WriteFile(path, "{broken");
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  unlink(path.c_str());
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  EXPECT_TRUE(TokenRequests().empty());
}

TEST_F(TokenSourceTest, DeletedFileIsWrittenAgainByNextRefresh) {
  WriteSession("AT", "RT", In(2));
  auto ts = Open();
  unlink(path.c_str());
  auto tok = ts->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, tok->AccessToken);
}

TEST_F(TokenSourceTest, InvalidGrantRetriesWithNewerRefreshTokenFromFile) {
  stub.Configure(R"({"valid_refresh_tokens":["RT-new"]})");
  // The first attempt is slow, so the file changes while it runs.
  stub.Script(R"([{"path":"/token","status":400,"body":{"error":"invalid_grant"},"delay":0.5}])");
  WriteSession("AT", "RT-old", In(1));
  auto ts = Open();
  std::thread login([&] {
    // Once the first attempt reached the endpoint (it answers 0.5 s later).
    for (int i = 0; i < 500 && TokenRequests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriteSession("AT", "RT-new", In(1));
  });
  auto tok = ts->GetToken();
  login.join();
  ASSERT_TRUE(tok) << tok.error().message();
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].body.find("refresh_token=RT-old"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("refresh_token=RT-new"), std::string::npos);
  EXPECT_EQ(LoadFrom(path)->AccessToken, tok->AccessToken);
}

TEST_F(TokenSourceTest, TwoInvalidGrantRefusalsExpireTheSession) {
  stub.Configure(R"({"valid_refresh_tokens":[]})");
  WriteSession("AT", "RT", In(1));
  const std::string before = ReadFile(path);
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrSessionExpired));
  EXPECT_EQ(tok.error().message(), "session expired; re-authentication required");
  EXPECT_EQ(TokenRequests().size(), 4u);  // two tries of two attempts
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TokenSourceTest, RefreshTokenWordMatchesWithCaseOnly) {
  struct Case {
    const char* answer;
    bool expires;
    size_t requests;
    const char* message;  // of the error when not expired
  } cases[] = {
      {R"({"path":"/token","status":400,"repeat":true,
           "body":{"error":"server_error","error_description":"RefreshToken revoked"}})",
       true, 4, ""},
      {R"({"path":"/token","status":403,"repeat":true,"headers":{"Content-Type":"text/plain"},
           "body":"the RefreshToken is gone"})",
       true, 4, ""},
      {R"({"path":"/token","status":400,"repeat":true,
           "body":{"error":"server_error","error_description":"refreshtoken revoked"}})",
       false, 2, "oauth2: \"server_error\" \"refreshtoken revoked\""},
      {R"({"path":"/token","status":503,"repeat":true,"headers":{"Content-Type":"text/plain"},"body":"down\nfor now"})",
       false, 2, "oauth2: cannot fetch token: 503 Service Unavailable\nResponse: down\nfor now"},
  };
  for (const auto& c : cases) {
    stub.Reset();
    stub.Script(std::string("[") + c.answer + "]");
    WriteSession("AT", "RT", In(1));
    auto tok = Open()->GetToken();
    ASSERT_FALSE(tok);
    EXPECT_EQ(base::Is(tok.error(), ErrSessionExpired), c.expires) << c.answer;
    EXPECT_EQ(TokenRequests().size(), c.requests) << c.answer;
    if (!c.expires) {
      EXPECT_EQ(tok.error().message(), c.message);
      const TokenRefusal* r = base::As<TokenRefusal>(tok.error());
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->Body.empty());
    }
  }
}

TEST_F(TokenSourceTest, BasicRefusedThenFormAcceptedOnEveryRefresh) {
  stub.Configure(R"({"reject_basic":true,"expires_in":1})");
  WriteSession("AT", "RT", In(1));
  auto ts = Open();
  for (int i = 0; i < 3; ++i) {
    auto tok = ts->GetToken();  // each answer expires within the 10 s margin
    ASSERT_TRUE(tok) << tok.error().message();
  }
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); i += 2) {
    EXPECT_TRUE(reqs[i].Header("Authorization").starts_with("Basic "));
    EXPECT_FALSE(reqs[i + 1].HasHeader("Authorization"));
    EXPECT_TRUE(reqs[i + 1].body.starts_with("client_id=mirn+cli&grant_type=refresh_token&refresh_token="))
        << reqs[i + 1].body;
  }
}

TEST_F(TokenSourceTest, ConcurrentCallersShareOneRefresh) {
  WriteSession("AT", "RT", In(1));
  auto ts = Open();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto tok = ts->GetToken();
      got[i] = tok ? tok->AccessToken : tok.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(TokenRequests().size(), 1u);
  for (const auto& a : got) EXPECT_EQ(a, got[0]);
  EXPECT_TRUE(got[0].starts_with("access-"));
}

TEST_F(TokenSourceTest, FailuresWithoutRefusal) {
  // No refresh token: fails at once.
  WriteSession("AT", "", In(1));
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token expired and refresh token is not set");
  EXPECT_TRUE(TokenRequests().empty());

  // A success without access token.
  stub.Script(R"([{"path":"/token","repeat":true,"body":{"token_type":"Bearer"}}])");
  WriteSession("AT", "RT", In(1));
  tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: server response missing access_token");

  // An unreachable endpoint.
  auto cfg = std::make_shared<Config>(*LoadFrom(path));
  testsupport::RefusingPort nobody;
  std::string dead = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/token";
  tok = NewFileTokenSource(base::Context::Background(), path, cfg, Endpoint{"", dead})->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().message().starts_with("Post \"" + dead + "\": ")) << tok.error().message();
}

TEST_F(TokenSourceTest, FormEncodedAnswerIsParsed) {
  stub.Script(R"([{"path":"/token","headers":{"Content-Type":"application/x-www-form-urlencoded; charset=utf-8"},
                   "body":"access_token=form%2Bat&token_type=bearer&expires_in=120"}])");
  WriteSession("AT", "RT", In(1));
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "form+at");
  EXPECT_EQ(tok->RefreshToken, "RT");
  EXPECT_FALSE(tok->Expiry.IsZero());
}

}  // namespace
}  // namespace mirn::usersession
