// The secret check that every end-to-end run goes through must itself see
// what it is meant to see; and servers that echo the secrets they were sent
// must not get them into anything the bridge writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/secret_check.hpp"

namespace mirn::testsupport {
namespace {

TEST(SecretWatch, FindsWrittenIssuedAndHeaderValues) {
  SecretWatch w;
  w.Add("tok-secret-1");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"level":"info","message":"mirn-acp ready"})", {}},
      {R"({"error":"bad token tok-secret-1"})", {"tok-secret-1"}},
      {"refreshed to access-17 with refresh-18", {"access-17", "refresh-18"}},
      {"Authorization: Bearer xyz", {"Bearer "}},
      {"Authorization: Bearer [redacted]", {}},
      {"Bearer [redacted] then Bearer xyz", {"Bearer "}},
      {R"({"access_token":"","refresh_token":""})", {}},
      // A token in the spellings a log line or an echoing server gives it.
      {R"({"error":"bad tok\/en \"q"})", {R"(tok\/en \"q)"}},
      {R"({"error":"quoted \"tok/en \\\"q\""})", {R"(tok/en \\\"q)"}},
      {"token=tok%2Fen+%22q&x=1", {"tok%2Fen+%22q"}},
      {"tok%2fen%20%22q", {"tok%2fen%20%22q"}},
      {"tok/en", {}},
  };
  w.Add("tok/en \"q");
  for (const auto& c : cases) {
    EXPECT_EQ(w.Find(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mirn::testsupport

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

// A backend that answers with the request echoed into its error body (the
// Authorization header included), some of them megabytes long. Every place
// that shows the error — the terminal of `new`, doctor's line, serve's log —
// shows an excerpt without the token; BridgeEnv checks the log and every
// stream for it.
TEST(EchoingBackendTest, NoTokenAndNoWholeBodyAnywhere) {
  struct Case {
    std::string name;
    std::string answer;  // the scripted answer for /api/conversations
  };
  const Case cases[] = {
      {"401 echoing the request", R"({"status":401,"body":"bad token; you sent:\n","echo":true,"repeat":true})"},
      {"500 of megabytes", R"({"status":500,"echo":true,"echo_repeat":20000,"repeat":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    auto answer = nlohmann::json::parse(c.answer);
    answer["path"] = "/api/conversations";
    env.stub().Script(nlohmann::json::array({answer}).dump());

    RunResult created = env.Run("new", {}, 60s);
    EXPECT_EQ(created.status.code, 1) << created.out << created.err;
    RunResult doctor = env.Run("doctor", {}, 60s);
    EXPECT_EQ(doctor.status.code, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("backend"), std::string::npos);
    auto serve = env.StartServing();
    EXPECT_TRUE(env.WaitLog("could not list conversations; not creating one (an unanswered list is not an empty one)"));
    serve->Signal(SIGTERM);
    EXPECT_TRUE(serve->Wait(20s).has_value());
    // No line of the log holds the body whole.
    for (const auto& line : env.Log()) EXPECT_LT(line.dump().size(), 2000u) << line.dump().substr(0, 300);
    EXPECT_LT(created.err.size() + doctor.out.size(), 8000u);
  }
}

}  // namespace
}  // namespace mirn::testsupport

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

// A bus URL written without its scheme still holds a password: neither the
// refusal that serve logs nor doctor's bus line shows any piece of it,
// whatever characters it holds.
TEST(SchemelessBusURLTest, NoPieceOfThePasswordAnywhere) {
  const std::string passwords[] = {"pw-0dd@ss", "pw-0dd,ss",   "pw-0dd ss",   "pw-0dd\"ss", "pw-0dd/ss",   "pw-0dd:ss",
                                   "pw-0dd'ss", "pw-0dd://ss", "pw-0dd%40ss", "pw-0dd\\ss", "pw-0dd@,/ ss"};
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    BridgeEnv env;
    const std::string host = "127.0.0.1:" + std::to_string(env.nats().port());
    env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", "alice:" + pw + "@" + host);
    env.secrets().Add(pw);
    env.secrets().Add("pw-0dd");
    RunResult serve = env.Run("serve", {}, 30s);
    ASSERT_FALSE(serve.timed_out);
    EXPECT_EQ(serve.status.code, 1);
    auto failed = env.LogWith("command failed");
    ASSERT_FALSE(failed.empty()) << ReadFile(env.logPath());
    const std::string error = failed.back().value("error", "");
    EXPECT_NE(error.find("connect nats \"alice:***@"), std::string::npos) << error;
    RunResult doctor = env.Run("doctor", {}, 60s);
    ASSERT_FALSE(doctor.timed_out);
    EXPECT_NE(doctor.out.find("bus: connect \"alice:***@"), std::string::npos) << doctor.out;
    for (const std::string& text : {ReadFile(env.logPath()), doctor.out}) {
      EXPECT_EQ(text.find("ss@"), std::string::npos) << "no end of the password: " << text;
    }
  }
}

// Tokens holding the characters encoders escape, echoed back by the backend
// (JSON-escaped, '/' as "\/"; percent-encoded) and by the identity provider
// (the form it was sent, percent-encoded, inside its JSON error): `new`,
// doctor and serve's log show the echo with every token masked. The
// environment's watch fails the test on any spelling of a token.
TEST(EchoingServersTest, EscapedEchoesLeaveNoSecret) {
  const std::string access = "acc/ess+tok=en/0001";
  const std::string refresh = "ref/resh+tok=en/0002 x";
  struct Case {
    std::string name;
    std::string expiry;  // a past expiry sends the refresh token first
    std::string answer;
  };
  const Case cases[] = {
      {"backend, JSON-escaped", "2099-01-01T00:00:00Z",
       R"({"path":"/api/conversations","status":401,"body":"{\"error\":\"you sent: {echo}\"}","echo":true,
           "echo_as":"json","repeat":true})"},
      {"backend, percent-encoded", "2099-01-01T00:00:00Z",
       R"({"path":"/api/conversations","status":500,"body":"you sent: {echo}","echo":true,"echo_as":"percent",
           "repeat":true})"},
      {"identity provider, its form echoed", "2000-01-01T00:00:00Z",
       R"({"path":"/token","status":400,
           "body":"{\"error\":\"invalid_client\",\"error_description\":\"you sent: {echo}\"}","echo":true,
           "echo_as":"json","repeat":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteSession(access, refresh, c.expiry);
    env.stub().Script("[" + c.answer + "]");
    RunResult created = env.Run("new", {}, 60s);
    EXPECT_EQ(created.status.code, 1) << created.out << created.err;
    EXPECT_NE(ReadFile(env.logPath()).find("[redacted]"), std::string::npos) << "the echo reaches the log";
    RunResult doctor = env.Run("doctor", {}, 60s);
    EXPECT_EQ(doctor.status.code, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("[redacted]"), std::string::npos) << doctor.out;
    // serve logs the failure of its first use of the token (or of the backend).
    const size_t before = env.Log().size();
    auto serve = env.Start("serve");
    ASSERT_TRUE(serve);
    EXPECT_TRUE(Eventually(
        [&] {
          auto log = env.Log();
          for (size_t i = before; i < log.size(); ++i) {
            if (log[i].value("error", "").find("[redacted]") != std::string::npos) return true;
          }
          return false;
        },
        20s))
        << ReadFile(env.logPath());
    serve->Signal(SIGTERM);
    EXPECT_TRUE(serve->Wait(20s).has_value());
  }
}

// A secret too short to be one (a one-letter refresh token) is not masked
// inside the identity provider's words, which it would mangle.
TEST(EchoingServersTest, AShortTokenDoesNotMangleTheProvidersWords) {
  BridgeEnv env;
  // Written by hand: the watch would take every "R" of the output for the token.
  auto session = nlohmann::json::parse(ReadFile(env.sessionPath()));
  session["refresh_token"] = "R";
  session["expiry"] = "2000-01-01T00:00:00Z";
  WriteFile(env.sessionPath(), session.dump(2));
  env.stub().Script(
      R"([{"path":"/token","status":400,"repeat":true,
           "body":{"error":"invalid_client","error_description":"Refresh token Rejected: Revoked by its Realm"}}])");
  RunResult doctor = env.Run("doctor", {}, 60s);
  EXPECT_EQ(doctor.status.code, 1) << doctor.out;
  EXPECT_NE(doctor.out.find("\"Refresh token Rejected: Revoked by its Realm\""), std::string::npos) << doctor.out;
  auto serve = env.Start("serve");
  ASSERT_TRUE(serve);
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& line : env.LogWith("token refresh failed")) {
          if (line.value("error", "").find("Refresh token Rejected: Revoked by its Realm") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s))
      << ReadFile(env.logPath());
  serve->Signal(SIGTERM);
  EXPECT_TRUE(serve->Wait(20s).has_value());
}

}  // namespace
}  // namespace mirn::testsupport
