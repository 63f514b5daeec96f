/*
 * Exercises the token source end to end: each case writes a session file, opens a source on it and
 * checks which token comes back, which requests reached the stub token endpoint and what the file
 * holds afterwards. The expiry chosen for the file steers the path: zero or more than
 * kExpiryMargin ahead needs no exchange, a few seconds ahead gives a token that still works but is
 * due for a refresh, and a past one leaves callers nothing but the refresh's outcome. Other
 * writers are played by rewriting the file between calls or from a second thread. Several cases
 * depend on real time, so their delays have to stay in proportion to the backoff, patience and
 * interval constants.
 */
#include "common/usersession/tokensource.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include <sys/stat.h>

#include "tests/support/env.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace mirn::usersession {

// Reaches the token source's save step, which GetToken runs after a refresh.
class FileTokenSourceTestPeer {
 public:
  static base::Status PersistIfChanged(FileTokenSource& ts, const Token& tok) {
    // persistIfChanged reads and changes cfg_ and expects its caller to hold mu_, so the lock is
    // taken here in place of the refresh thread.
    std::lock_guard<std::mutex> lock(ts.mu_);
    return ts.persistIfChanged(tok);
  }
};

namespace {

using std::chrono::seconds;
using testsupport::ReadFile;

class TokenSourceTest : public ::testing::Test {
 protected:
  testsupport::StubServer stub;
  testsupport::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string path = dir / "config.json";

  // Writes a session file whose token members are the given ones.
  void WriteSession(const std::string& access, const std::string& refresh, base::Timestamp expiry) {
    Config c;
    c.BrainURL = "http://brain";
    c.Issuer = stub.BaseURL();
    // The space is deliberate: it shows up as "+" in both forms of the grant, so a client id sent
    // unescaped would fail the request checks.
    c.ClientID = "mirn cli";
    c.AccessToken = access;
    c.RefreshToken = refresh;
    c.Expiry = expiry;
    c.UserID = "u1";
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // is marked as failed.
    ASSERT_TRUE(SaveTo(path, c));
  }

  // Each call loads a Config of its own, so two sources opened here share nothing but the session
  // file, as two processes would. Backoff and refresh times belong to the source as well, so a
  // newly opened one starts without them.
  std::shared_ptr<FileTokenSource> Open(TokenSourceOptions opts = {}) {
    auto cfg = LoadFrom(path);
    EXPECT_TRUE(cfg) << cfg.error().message();
    return NewFileTokenSource(base::Context::Background(), path, std::make_shared<Config>(*cfg),
                              Endpoint{stub.BaseURL() + "/authorize", stub.BaseURL() + "/token"}, opts);
  }

  // A negative count gives an expiry in the past. With the 10 s margin, In(11) is valid for about
  // one more second, In(9) works but is due for a refresh, and In(-1) is of no use.
  static base::Timestamp In(int secs) { return base::Timestamp::Now().Add(seconds(secs)); }

  std::vector<testsupport::RecordedRequest> TokenRequests() { return stub.Requests("/token"); }
};

// validToken returns a token with a zero expiry before it looks at the clock, so no refresh starts
// and nothing is written. "Bearer" is filled in by validToken; the session file's type is not
// consulted.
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
    // Against the 10 s margin: 5 s left is inside it and refreshes, 11 s is still outside it, and
    // -60 has expired outright. The 11 s case has about one second to reach GetToken before it
    // would cross the margin too.
    int expires_in;
    bool refreshed;
  } cases[] = {{5, true}, {11, false}, {-60, true}};
  for (const auto& c : cases) {
    // The request counts below are per case, so what the previous case recorded must be gone
    // first.
    stub.Reset();
    WriteSession("AT", "RT", In(c.expires_in));
    auto tok = Open()->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->AccessToken != "AT", c.refreshed) << c.expires_in;
    EXPECT_EQ(TokenRequests().size(), c.refreshed ? 1u : 0u) << c.expires_in;
  }
}

TEST_F(TokenSourceTest, RefreshGrantShapeAndWriteBack) {
  // The characters "+", "/" and "=" all have a meaning in a form body, so they must arrive as %2B,
  // %2F and %3D; a bare "+" would be read back as a space.
  WriteSession("AT", "RT+/=", In(1));
  auto before = base::Timestamp::Now();
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  auto reqs = TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The client id is form-escaped before it is base64-encoded, and the password after the colon is
  // empty.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic bWlybitjbGk6");  // "mirn+cli:"
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=RT%2B%2F%3D");

  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, tok->AccessToken);
  EXPECT_EQ(saved->RefreshToken, tok->RefreshToken);
  EXPECT_EQ(saved->RefreshToken, "refresh-1");
  // The expiry counts from the answer, which comes after `before` was taken, so with a lifetime of
  // 3600 s it can't be earlier than before + 3600 s.
  EXPECT_GE(saved->Expiry.UnixNanos(), before.Add(seconds(3600)).UnixNanos());
  EXPECT_EQ(saved->Expiry.offset_seconds, base::Timestamp::Now().offset_seconds);
  EXPECT_EQ(saved->UserID, "u1");
}

TEST_F(TokenSourceTest, AnswerWithoutRefreshTokenKeepsTheOldOne) {
  // The answer then brings neither a refresh token nor a lifetime. persistIfChanged takes over a
  // refresh token only when it isn't empty; otherwise the session would lose the one it needs for
  // its next refresh.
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
  // With the file gone, a write gives itself away by making it exist again. The source keeps its
  // tokens, since reload leaves cfg_ alone when stat fails.
  unlink(path.c_str());
  // Same tokens, same instant shown with another offset: nothing to write.
  auto cur = ts->GetToken();
  ASSERT_TRUE(cur);
  Token same = *cur;
  // Moves only the displayed offset. SameInstant compares the point in time, so the token counts
  // as unchanged and persistIfChanged returns before SaveTokens.
  same.Expiry.offset_seconds += 3600;
  ASSERT_TRUE(FileTokenSourceTestPeer::PersistIfChanged(*ts, same));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A new access token with an empty refresh token is written, keeping the old refresh token.
  Token changed{"AT2", "Bearer", "", cur->Expiry};
  ASSERT_TRUE(FileTokenSourceTestPeer::PersistIfChanged(*ts, changed));
  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, "AT2");
  EXPECT_EQ(saved->RefreshToken, "RT");
}

TEST_F(TokenSourceTest, PicksUpEveryChangeByAnotherWriterWithoutExchange) {
  // The zero expiry keeps refreshes out of this test, so each new token can only have come from
  // the file. The token names are equally long, so the later in-place rewrites leave size and
  // inode as they were.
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
  // Size and inode are the same and the timestamps may be too. The change is seen because the last
  // read marked the young file racy, which makes reload read it again regardless of its identity.
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-3rd");
  // The same after the file's timestamps have aged past the slack.
  std::this_thread::sleep_for(kFileTimestampSlack + std::chrono::milliseconds(100));
  // This read finds timestamps older than the slack and clears racy. From here on the next rewrite
  // has to be noticed by its changed mtime or ctime alone.
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-3rd");
  text.replace(text.find("AT-3rd"), 6, "AT-4th");
  testsupport::WriteFile(path, text);
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  // A broken file is ignored and the tokens in memory are used.
  testsupport::WriteFile(path, "{broken");
  // The parse fails, so file_.loaded stays false and reload returns before it touches cfg_. The
  // missing file below ends the same way, through the failed stat.
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  unlink(path.c_str());
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-4th");
  EXPECT_TRUE(TokenRequests().empty());
}

TEST_F(TokenSourceTest, DeletedFileIsWrittenAgainByNextRefresh) {
  WriteSession("AT", "RT", In(2));
  auto ts = Open();
  // The source has already loaded its tokens, so the refresh uses the refresh token in memory, and
  // the save has to create the file instead of updating it.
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
  // One second left means the token still works, so GetToken waits no longer than
  // kRefreshPatience. The scripted 0.5 s delay has to stay well below that for the refreshed token
  // to be the one returned.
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
  // The old token is tried with Basic authorization and then in the form, both refused.
  // refreshUnderLock then finds another refresh token in the file whose access token is due as
  // well, so it goes round again, and the new one succeeds at the first attempt.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].body.find("refresh_token=RT-old"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("refresh_token=RT-new"), std::string::npos);
  EXPECT_EQ(LoadFrom(path)->AccessToken, tok->AccessToken);
}

TEST_F(TokenSourceTest, InvalidGrantRefusalExpiresTheSession) {
  stub.Configure(R"({"valid_refresh_tokens":[]})");
  // The token must have expired already; one that still worked would be handed out in place of the
  // refresh's error.
  WriteSession("AT", "RT", In(-1));
  const std::string before = ReadFile(path);
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrSessionExpired));
  EXPECT_EQ(tok.error().message(), "session expired; re-authentication required");
  // Both forms of the grant; the file holds no other refresh token to try.
  EXPECT_EQ(TokenRequests().size(), 2u);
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
       true, 2, ""},
      {R"({"path":"/token","status":403,"repeat":true,"headers":{"Content-Type":"text/plain"},
           "body":"the RefreshToken is gone"})",
       true, 2, ""},
      {R"({"path":"/token","status":400,"repeat":true,
           "body":{"error":"server_error","error_description":"refreshtoken revoked"}})",
       false, 2, "oauth2: token endpoint answered 400 Bad Request: \"server_error\" \"refreshtoken revoked\""},
      {R"({"path":"/token","status":503,"repeat":true,"headers":{"Content-Type":"text/plain"},"body":"down\nfor now"})",
       false, 2, "oauth2: token endpoint answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    stub.Reset();
    stub.Script(std::string("[") + c.answer + "]");
    WriteSession("AT", "RT", In(-1));
    auto tok = Open()->GetToken();
    ASSERT_FALSE(tok);
    EXPECT_EQ(base::Is(tok.error(), ErrSessionExpired), c.expires) << c.answer;
    EXPECT_EQ(TokenRequests().size(), c.requests) << c.answer;
    if (!c.expires) {
      EXPECT_EQ(tok.error().message(), c.message);
      // The refusal travels inside the error, so the raw body is still there for code that asks
      // for it, though the message leaves it out.
      const TokenRefusal* r = base::As<TokenRefusal>(tok.error());
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->Body.empty());
    }
  }
}

TEST_F(TokenSourceTest, BasicRefusedThenFormAcceptedOnEveryRefresh) {
  stub.Configure(R"({"reject_basic":true})");
  WriteSession("AT", "RT", In(-1));
  auto ts = Open();
  for (int i = 0; i < 3; ++i) {
    // An expired token from another writer each time: a refresh each time.
    if (i > 0) WriteSession("AT", "RT", In(-1));
    auto tok = ts->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
  }
  auto reqs = TokenRequests();
  // Three refreshes of two requests each: even indexes are the Basic attempt, odd ones the form.
  // Which form worked isn't remembered, so Basic comes first again each time.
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
  // Sized before the threads start, and each thread writes only its own element, so the results
  // need no lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto tok = ts->GetToken();
      got[i] = tok ? tok->AccessToken : tok.error().message();
    });
  }
  for (auto& t : threads) t.join();
  // The first caller sets refreshing_ under mu_; later ones find it set and wait on refreshed_, or
  // arrive after the refresh and find the new token valid.
  EXPECT_EQ(TokenRequests().size(), 1u);
  for (const auto& a : got) EXPECT_EQ(a, got[0]);
  EXPECT_TRUE(got[0].starts_with("access-"));
}

TEST_F(TokenSourceTest, FailuresWithoutRefusal) {
  // No refresh token: fails at once.
  WriteSession("AT", "", In(-1));
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token expired and refresh token is not set");
  EXPECT_TRUE(TokenRequests().empty());

  // A success without access token.
  stub.Script(R"([{"path":"/token","repeat":true,"body":{"token_type":"Bearer"}}])");
  WriteSession("AT", "RT", In(-1));
  tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: server response missing access_token");

  // An unreachable endpoint.
  auto cfg = std::make_shared<Config>(*LoadFrom(path));
  testsupport::RefusingPort nobody;
  std::string dead = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/token";
  tok = NewFileTokenSource(base::Context::Background(), path, cfg, Endpoint{"", dead})->GetToken();
  ASSERT_FALSE(tok);
  // Only the prefix with the URL is compared; the reason that follows it is left open.
  EXPECT_TRUE(tok.error().message().starts_with("Post \"" + dead + "\": ")) << tok.error().message();
}

TEST_F(TokenSourceTest, FormEncodedAnswerIsParsed) {
  stub.Script(R"([{"path":"/token","headers":{"Content-Type":"application/x-www-form-urlencoded; charset=utf-8"},
                   "body":"access_token=form%2Bat&token_type=bearer&expires_in=120"}])");
  WriteSession("AT", "RT", In(1));
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "form+at");
  // The answer held no refresh token. GetToken returns here what the exchange gave, not what was
  // saved, so the old refresh token must already have been filled in by the exchange.
  EXPECT_EQ(tok->RefreshToken, "RT");
  EXPECT_FALSE(tok->Expiry.IsZero());
}

TEST_F(TokenSourceTest, RefreshKeepsWhatOthersWrote) {
  WriteSession("AT", "RT", In(1));
  auto ts = Open();
  // Another program rewrites the file after the session was opened.
  testsupport::WriteFile(path, R"({
  "brain_url": "http://brain-two",
  "issuer": ")" + stub.BaseURL() + R"(",
  "client_id": "mirn cli",
  "access_token": "AT",
  "refresh_token": "RT",
  "expiry": ")" + base::FormatRFC3339(In(1)) +
                                   R"(",
  "user_id": "u2",
  "added_by_login": {"nested": [1, 2]}
})");
  // readFile takes up no tokens from a file that its group or others can read, so the mode has to
  // be right before the next GetToken.
  chmod(path.c_str(), 0600);
  auto tok = ts->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  auto doc = nlohmann::json::parse(ReadFile(path));
  // The source still holds "u1" and the first brain_url in its Config. The save must therefore
  // replace the token members in the file's current document, not write out the whole Config,
  // which would also lose members it doesn't know.
  EXPECT_EQ(doc["user_id"], "u2");
  EXPECT_EQ(doc["brain_url"], "http://brain-two");
  EXPECT_EQ(doc["added_by_login"], nlohmann::json::parse(R"({"nested": [1, 2]})"));
  EXPECT_FALSE(doc.contains("nats_url"));
  EXPECT_EQ(doc["access_token"], tok->AccessToken);
  EXPECT_EQ(doc["refresh_token"], tok->RefreshToken);
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
}

TEST_F(TokenSourceTest, TwoProcessesShareOneRefresh) {
  // A provider that refuses a refresh token used twice (and may then revoke
  // the whole session): the second source must take the first's tokens.
  stub.Configure(R"({"single_use_refresh":true})");
  stub.Script(
      R"([{"path":"/token","delay":0.3,"body":{"access_token":"AT-new","refresh_token":"RT-new","expires_in":3600}}])");
  WriteSession("AT", "RT", In(-1));
  // Opened before either refreshes, so both hold the expired token and both start a refresh. One
  // gets the session lock; the other waits for it, re-reads the file, finds AT-new valid and
  // returns it without an exchange.
  auto a = Open();
  auto b = Open();  // as a second bridge would: its own source on the same file
  base::Result<Token> got_a = base::Fail("not run"), got_b = base::Fail("not run");
  std::thread ta([&] { got_a = a->GetToken(); });
  std::thread tb([&] { got_b = b->GetToken(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(got_a) << got_a.error().message();
  ASSERT_TRUE(got_b) << got_b.error().message();
  EXPECT_EQ(TokenRequests().size(), 1u);
  EXPECT_EQ(got_a->AccessToken, "AT-new");
  EXPECT_EQ(got_b->AccessToken, "AT-new");
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json.lock"));
  auto saved = LoadFrom(path);
  ASSERT_TRUE(saved) << saved.error().message();
  // The saved access and refresh token must belong together; a mix of two writers' tokens would
  // match neither source.
  const bool is_a = saved->AccessToken == got_a->AccessToken && saved->RefreshToken == got_a->RefreshToken;
  const bool is_b = saved->AccessToken == got_b->AccessToken && saved->RefreshToken == got_b->RefreshToken;
  EXPECT_TRUE(is_a || is_b) << ReadFile(path);
  EXPECT_EQ(saved->UserID, "u1");
}

TEST_F(TokenSourceTest, SymlinkedSessionFileStaysALink) {
  WriteSession("AT", "RT", In(1));
  const std::string real = dir / "sessions/real.json";
  std::filesystem::create_directories(dir / "sessions");
  std::filesystem::rename(path, real);
  // The target is relative and so resolved from the link's own directory. A save that renamed a
  // new file onto `path` would replace the link and leave real.json with the old tokens.
  std::filesystem::create_symlink("sessions/real.json", path);
  auto tok = Open()->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(LoadFrom(real)->AccessToken, tok->AccessToken);
}

TEST_F(TokenSourceTest, ErrorBodiesStayOutOfErrors) {
  const std::string description(1000, 'd');
  // The body repeats the request, refresh token included, as an endpoint's error page might; the
  // message may show only the status.
  stub.Script(R"([{"path":"/token","status":500,"repeat":true,"headers":{"Content-Type":"text/plain"},
                   "body":"you sent grant_type=refresh_token&refresh_token=RT-secret"}])");
  WriteSession("AT", "RT-secret", In(-1));
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token endpoint answered 500 Internal Server Error");

  stub.Reset();
  stub.Script(R"([{"path":"/token","status":400,"repeat":true,
                   "body":{"error":"invalid_request","error_description":")" +
              description + R"("}}])");
  // Failed refreshes leave the session file as it was, so each new source starts again from the
  // same expired token and the same secret.
  tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token endpoint answered 400 Bad Request: \"invalid_request\" \"" +
                                       description.substr(0, kMaxDescription) + "...\"");

  // A description that repeats the refresh token.
  stub.Reset();
  stub.Script(R"([{"path":"/token","status":400,"repeat":true,
                   "body":{"error":"invalid_request","error_description":"RT-secret is not valid here"}}])");
  tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(),
            "oauth2: token endpoint answered 400 Bad Request: \"invalid_request\" \"[redacted] is not valid here\"");

  stub.Reset();
  // A success status with JSON that breaks off inside a string: the parse error must not quote the
  // text it stumbled on.
  stub.Script(R"([{"path":"/token","status":200,"repeat":true,"body":"{\"echo\": \"RT-secret"}])");
  tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message().find("RT-secret"), std::string::npos) << tok.error().message();
}

// The program's backoff starts at kFirstBackoff; the test below shortens it.
TEST_F(TokenSourceTest, FirstBackoffIsOneSecond) {
  testsupport::LogCapture logs;
  stub.Script(R"([{"path":"/token","status":503,"repeat":true}])");
  WriteSession("AT", "RT", In(-1));
  ASSERT_FALSE(Open()->GetToken());
  auto warns = logs.WithMessage("token refresh failed");
  ASSERT_EQ(warns.size(), 1u);
  // The first wait is FirstBackoff times 2^0, or 1000 ms, which WaitText prints in whole seconds.
  EXPECT_EQ(warns[0]["next_attempt_in"], "1s");
}

TEST_F(TokenSourceTest, FailedRefreshBacksOffUntilTheFileChanges) {
  testsupport::LogCapture logs;
  stub.Script(R"([{"path":"/token","status":503,"repeat":true}])");
  WriteSession("AT", "RT", In(-1));
  // Short enough to wait out, yet long enough for the five calls below to finish within it. As it
  // isn't a whole number of seconds, the log shows it in milliseconds.
  const std::chrono::milliseconds backoff{300};
  auto ts = Open({backoff});
  auto first = ts->GetToken();
  ASSERT_FALSE(first);
  EXPECT_EQ(TokenRequests().size(), 2u);
  // Within the backoff: the same error at once, and nothing asked.
  for (int i = 0; i < 5; ++i) {
    auto again = ts->GetToken();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
  }
  EXPECT_EQ(TokenRequests().size(), 2u);
  auto warns = logs.WithMessage("token refresh failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["next_attempt_in"], "300ms");
  // After the wait, the next call tries again; the wait doubles.
  std::this_thread::sleep_for(backoff + std::chrono::milliseconds(100));
  ASSERT_FALSE(ts->GetToken());
  EXPECT_EQ(TokenRequests().size(), 4u);
  ASSERT_TRUE(logs.WaitFor("token refresh failed", 2));
  // The second failure finds failures at 1, so the wait is 300 ms times 2^1.
  EXPECT_EQ(logs.WithMessage("token refresh failed")[1]["next_attempt_in"], "600ms");
  // New tokens in the file end the backoff at once.
  stub.Reset();
  WriteSession("AT", "RT-new", In(1));
  auto tok = ts->GetToken();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(TokenRequests().size(), 1u);
  // reload clears backoff_ when the file's tokens change but leaves failuresSinceSuccess_ alone,
  // so the recovery is still logged after the backoff was dropped.
  ASSERT_TRUE(logs.WaitFor("token refresh succeeded"));
}

TEST_F(TokenSourceTest, SlowProviderHoldsBackNoCallerWhileTheTokenWorks) {
  stub.Script(R"([{"path":"/token","delay":3,"body":{"access_token":"slow-new","expires_in":3600}}])");
  // Nine seconds left is inside the 10 s margin, so a refresh starts, and it outlasts the 3 s the
  // endpoint takes, so the old token works throughout.
  WriteSession("AT-old", "RT", In(9));
  auto ts = Open();
  auto start = std::chrono::steady_clock::now();
  auto now = ts->CurrentToken();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->AccessToken, "AT-old");
  // A waiting caller waits at most its patience, then goes on with the token that works.
  auto waited = ts->GetToken();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->AccessToken, "AT-old");
  // The bound is 2.5 s, below the scripted 3 s answer, so a caller that waited for the refresh
  // would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRefreshPatience + std::chrono::milliseconds(1500));
  // The one refresh, once it is done, serves everyone.
  std::string later;
  // No sleep is needed: until the refresh ends, each GetToken itself blocks for up to
  // kRefreshPatience.
  for (auto deadline = start + seconds(10); later != "slow-new" && std::chrono::steady_clock::now() < deadline;) {
    later = ts->GetToken()->AccessToken;
  }
  EXPECT_EQ(later, "slow-new");
  EXPECT_EQ(ts->CurrentToken()->AccessToken, "slow-new");
  EXPECT_EQ(TokenRequests().size(), 1u);
}

TEST_F(TokenSourceTest, UnusableSessionFileIsToldOnceAndLastTokensKept) {
  testsupport::LogCapture logs;
  WriteSession("AT-good", "RT", base::Timestamp{});
  auto ts = Open();
  ASSERT_EQ(ts->GetToken()->AccessToken, "AT-good");
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string problem;
  } cases[] = {
      {"corrupt", [&] { testsupport::WriteFile(path, "{\"access_token\": \"AT-secret"); },
       "parse config: not valid JSON (at byte 28)"},
      {"readable by others",
       [&] {
         WriteSession("AT-exposed", "RT", base::Timestamp{});
         chmod(path.c_str(), 0644);
       },
       "readable by others, should be 0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = logs.WithMessage("session file unusable; keeping the last good tokens").size();
    c.spoil();
    // The young file is read again on each call, but complain compares problem and file identity
    // with the last warning, so three calls add one line.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ts->GetToken()->AccessToken, "AT-good");
    auto warns = logs.WithMessage("session file unusable; keeping the last good tokens");
    ASSERT_EQ(warns.size(), before + 1);
    EXPECT_EQ(warns.back()["path"], path);
    EXPECT_EQ(warns.back()["problem"], c.problem);
  }
  EXPECT_EQ(logs.Raw().find("AT-secret"), std::string::npos);
  WriteSession("AT-mended", "RT", base::Timestamp{});
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT-mended");
}

TEST_F(TokenSourceTest, WorkingTokenOutlivesFailedRefreshes) {
  testsupport::LogCapture logs;
  stub.Script(R"([{"path":"/token","status":503,"repeat":true}])");
  WriteSession("AT-8s", "RT", In(8));
  auto ts = Open();
  // The refresh fails, and again within the backoff: the token still works for 8 s.
  for (int i = 0; i < 3; ++i) {
    auto tok = ts->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->AccessToken, "AT-8s");
    ASSERT_TRUE(ts->CurrentToken());
  }
  // One failed refresh makes two requests. The loop has to finish within the 1 s backoff for the
  // count to hold; until then both calls fall back to the token in cfg_ while it works.
  EXPECT_EQ(TokenRequests().size(), 2u);
  ASSERT_EQ(logs.WithMessage("token refresh failed").size(), 1u);
  // Once it has really expired, the refresh's error.
  WriteSession("AT-gone", "RT", In(-1));
  auto tok = ts->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token endpoint answered 503 Service Unavailable");
}

TEST_F(TokenSourceTest, TokensTheFileNoLongerHoldsAreNeverHandedOut) {
  stub.Configure(R"({"valid_refresh_tokens":[]})");
  WriteSession("AT-A", "RT-A", base::Timestamp{});
  auto ts = Open();
  ASSERT_EQ(ts->CurrentToken()->AccessToken, "AT-A");
  // Another program writes token B, expired, whose refresh is refused.
  WriteSession("AT-B", "RT-B", In(-60));
  for (int i = 0; i < 3; ++i) {
    // The first call waits for the refusal, which ends long before 5 s. Calls within the backoff
    // find no refresh in flight and fail at once with the stored error.
    auto now = ts->CurrentToken(std::chrono::milliseconds(5000));
    ASSERT_FALSE(now) << now->AccessToken;
    auto waited = ts->GetToken();
    ASSERT_FALSE(waited) << waited->AccessToken;
    EXPECT_TRUE(base::Is(waited.error(), ErrSessionExpired)) << waited.error().message();
  }
}

TEST_F(TokenSourceTest, SignInDuringARefreshWins) {
  // The refresh of the old tokens is slow; meanwhile the user signs in again.
  stub.Script(R"([{"path":"/token","delay":1,"body":{"access_token":"AT-refreshed","expires_in":3600}}])");
  WriteSession("AT-old", "RT-old", In(-1));
  auto ts = Open();
  std::thread login([&] {
    for (int i = 0; i < 500 && TokenRequests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WriteSession("AT-login", "RT-login", In(3600));
  });
  // The old token has expired, so this waits for the refresh without a time limit. After the
  // exchange, refreshUnderLock re-reads the file, sees a different refresh token with a valid
  // access token, and returns that one, dropping AT-refreshed unsaved.
  auto tok = ts->GetToken();
  login.join();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "AT-login");
  EXPECT_EQ(LoadFrom(path)->AccessToken, "AT-login") << "the refresh of the replaced tokens is not saved";
  EXPECT_EQ(ts->CurrentToken()->AccessToken, "AT-login");
}

TEST_F(TokenSourceTest, TokenNoHeaderCanCarryIsRefused) {
  // JSON turns the escapes into a real CR and LF; put into an Authorization header, they would end
  // it and begin another.
  stub.Script(R"([{"path":"/token","repeat":true,"body":{"access_token":"evil\r\nX-Injected: 1","expires_in":3600}}])");
  WriteSession("AT", "RT", In(-1));
  const std::string before = ReadFile(path);
  auto tok = Open()->GetToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(),
            "oauth2: the token endpoint's access token holds control characters, which no header can carry");
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TokenSourceTest, ShortLivedTokensAreRefreshedAtMostOncePerInterval) {
  // With a 3 s lifetime, inside the 10 s margin from the start, every call finds the token due for
  // a refresh.
  stub.Configure(R"({"expires_in":3})");
  WriteSession("AT", "RT", In(-1));
  auto ts = Open();
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  // Half the interval is 2.5 s: shorter than the token's 3 s, so it keeps working, and shorter
  // than the 5 s before another exchange may start. The second refresh thread sleeps meanwhile,
  // and GetToken doesn't wait for it because refreshNotBefore_ lies ahead.
  for (; calls < 200 && std::chrono::steady_clock::now() - start < kMinRefreshInterval / 2; ++calls) {
    auto tok = ts->GetToken();
    ASSERT_TRUE(tok) << tok.error().message();
    ASSERT_TRUE(ts->CurrentToken());
  }
  EXPECT_EQ(TokenRequests().size(), 1u) << "after " << calls << " calls";
}

TEST_F(TokenSourceTest, CloseEndsARefreshInFlight) {
  stub.Script(R"([{"path":"/token","delay":20,"body":{"access_token":"never","expires_in":3600}}])");
  WriteSession("AT", "RT", In(9));
  auto ts = Open();
  ASSERT_EQ(ts->CurrentToken()->AccessToken, "AT");  // starts the refresh
  // Waits up to 5 s for the request to arrive, so that Close interrupts an exchange and not a
  // refresh still on its way to one.
  for (int i = 0; i < 500 && TokenRequests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  ts->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << "a generous bound: the exchange is cancelled";
  // Afterwards the working token is still handed out, and nothing new starts.
  EXPECT_EQ(ts->GetToken()->AccessToken, "AT");
  // The cancelled Basic attempt isn't followed by the form attempt, and with closed_ set
  // startRefresh refuses to begin another refresh.
  EXPECT_EQ(TokenRequests().size(), 1u);
}

// The token endpoint over HTTPS that answers with a redirect.
TEST(TokenEndpointTLSTest, RedirectIsAnErrorAndGoesNowhere) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeTestCert(dir.path());
  testsupport::StubServer tls(cert.cert_file, cert.key_file);
  testsupport::StubServer elsewhere;
  testsupport::ScopedEnv env;
  // Makes the client accept the test certificate; it has to be set before the exchange opens its
  // connection.
  env.Set("SSL_CERT_FILE", cert.cert_file);
  // One target is on the same server and one on another, as a client might follow the first and
  // refuse the second. A 307 keeps method and body, so following it would pass the refresh token
  // on.
  for (const std::string& target : {tls.BaseURL() + "/elsewhere", elsewhere.BaseURL() + "/token"}) {
    SCOPED_TRACE(target);
    tls.Reset();
    tls.Script(R"([{"path":"/token","status":307,"repeat":true,"headers":{"Location":")" + target + R"("}}])");
    Config c;
    c.ClientID = "mirn-cli";
    c.AccessToken = "AT";
    c.RefreshToken = "RT-secret";
    // Already past by the time GetToken checks it. No session file exists in dir, so the source
    // works from the Config given to it.
    c.Expiry = base::Timestamp::Now();
    auto ts = NewFileTokenSource(base::Context::Background(), dir / "config.json", std::make_shared<Config>(c),
                                 Endpoint{"", tls.BaseURL() + "/token"});
    auto tok = ts->GetToken();
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(),
              "oauth2: token endpoint answered 307 Temporary Redirect; redirects are not followed");
    EXPECT_EQ(tls.Requests("/token").size(), 2u);  // both forms of the grant, neither followed
    EXPECT_TRUE(tls.Requests("/elsewhere").empty());
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

}  // namespace
}  // namespace mirn::usersession
