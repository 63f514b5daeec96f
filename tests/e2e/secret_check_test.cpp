// The secret check that every end-to-end run goes through must itself see
// what it is meant to see; and servers that echo the secrets they were sent
// must not get them into anything the bridge writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/bridge_env.hpp"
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
  };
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
