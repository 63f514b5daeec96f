// `mirn-acp doctor` against the real local platform (nats-server, the
// identity-provider/backend stand-in, the SDK test agent), each case with
// one fault: the checks that must fail, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/bridge_env.hpp"
#include "tests/support/listen.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kPass = "\xE2\x9C\x93";
const std::string kFail = "\xE2\x9C\x97";
const std::string kSkip = "\xE2\x80\x93";

// check name -> mark, from doctor's lines "<mark> <name>: <detail>".
std::map<std::string, std::string> Marks(const std::string& out) {
  std::map<std::string, std::string> marks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const auto& m : {kPass, kFail, kSkip}) {
      if (line.rfind(m + " ", 0) != 0) continue;
      auto colon = line.find(':', m.size() + 1);
      if (colon != std::string::npos) marks[line.substr(m.size() + 1, colon - m.size() - 1)] = m;
    }
  }
  return marks;
}

std::string LineOf(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const auto& m : {kPass, kFail, kSkip}) {
      if (line.rfind(m + " " + name + ": ", 0) == 0) return line;
    }
  }
  return "";
}

// Rewrites one member of the session file, keeping its mode.
void SetSessionMember(BridgeEnv& env, const std::string& key, const std::string& value) {
  auto s = json::parse(ReadFile(env.sessionPath()));
  s[key] = value;
  WriteFile(env.sessionPath(), s.dump(2));
  chmod(env.sessionPath().c_str(), 0600);
}

struct Fault {
  std::string name;
  std::function<void(BridgeEnv&)> apply;     // sets the fault up
  std::vector<std::string> args;             // extra doctor arguments
  std::set<std::string> failing;             // the checks that must show ✗
  std::map<std::string, std::string> marks;  // further marks that must show
  std::string detail;                        // text the first failing line must hold
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class DoctorTest : public ::testing::TestWithParam<Fault> {};

TEST_P(DoctorTest, ShowsTheFaultAndOnlyIt) {
  const Fault& f = GetParam();
  BridgeEnv env;
  std::unique_ptr<Child> serve;
  int held_lock = -1;
  if (f.name == "bridge_running") serve = env.StartServing();
  if (f.name == "lock_held_no_ping") {
    // A process that holds the lock but is on no bus: this test.
    mkdir((env.dir() + "/var").c_str(), 0755);
    held_lock = open((env.dir() + "/var/mirn-acp-test.lock").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_EQ(flock(held_lock, LOCK_EX | LOCK_NB), 0);
  }
  if (f.apply) f.apply(env);

  const auto started = std::chrono::steady_clock::now();
  RunResult r = env.Run("doctor", f.args, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_LT(took, 30s) << "every check is bounded";
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, f.failing.empty() ? 0 : 1) << r.out << r.err;

  auto marks = Marks(r.out);
  std::set<std::string> failing;
  for (const auto& [name, mark] : marks) {
    if (mark == kFail) failing.insert(name);
  }
  EXPECT_EQ(failing, f.failing) << r.out;
  for (const auto& [name, mark] : f.marks) EXPECT_EQ(marks[name], mark) << name << " in\n" << r.out;
  for (const std::string name : {"config dir", "session file", "bus"}) EXPECT_TRUE(marks.count(name)) << r.out;
  if (!f.failing.empty()) {
    std::string line = LineOf(r.out, *f.failing.begin());
    EXPECT_NE(line.find(f.detail), std::string::npos) << line;
    EXPECT_NE(line.find("TROUBLESHOOTING.md#"), std::string::npos) << "a failure points into the page: " << line;
  }
  EXPECT_EQ(r.out.find("access-0"), std::string::npos) << "no token value is printed";

  if (f.name == "agent_never_answers") {
    // The agent was stopped: its pid is gone.
    std::string line = LineOf(r.out, "agent");
    auto at = line.find("(pid ");
    ASSERT_NE(at, std::string::npos) << line;
    pid_t pid = std::stoi(line.substr(at + 5));
    EXPECT_NE(kill(pid, 0), 0) << "the agent still runs";
  }
  if (held_lock >= 0) close(held_lock);
  if (serve) {
    serve->Signal(SIGTERM);
    EXPECT_TRUE(serve->Wait(20s).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorTest,
    ::testing::Values(
        Fault{"healthy",
              nullptr,
              {"--agent"},
              {},
              {{"bus", kPass}, {"token", kPass}, {"backend", kPass}, {"agent", kPass}, {"running bridge", kSkip}},
              ""},
        Fault{"bus_down",
              [](BridgeEnv& e) { e.nats().Stop(); },
              {},
              {"bus"},
              {{"identity provider", kPass}, {"backend", kPass}, {"running bridge", kSkip}},
              "connect: "},
        Fault{"identity_provider_down",
              [](BridgeEnv& e) {
                static testsupport::RefusingPort nobody;  // held for the whole test binary
                SetSessionMember(e, "issuer", "http://127.0.0.1:" + std::to_string(nobody.port()));
              },
              {},
              {"identity provider"},
              {{"bus", kPass}, {"token", kSkip}},
              "oidc discovery: "},
        Fault{"session_mode_0644",
              [](BridgeEnv& e) { chmod(e.sessionPath().c_str(), 0644); },
              {},
              {"session file"},
              {{"token", kPass}, {"bus", kPass}},
              "mode 0644"},
        Fault{"command_missing",
              [](BridgeEnv& e) { e.WriteConfig("    command: /nonexistent/agent-bin\n"); },
              {},
              {"agent command"},
              {{"bus", kPass}},
              "/nonexistent/agent-bin"},
        Fault{"agent_never_answers",
              [](BridgeEnv& e) { e.WriteConfig("    command: sleep\n    args: [\"300\"]\n"); },
              {"--agent"},
              {"agent"},
              {{"agent command", kPass}},
              "no answer to initialize"},
        Fault{"bridge_running", nullptr, {}, {}, {{"running bridge", kPass}, {"discover", kPass}}, ""},
        Fault{"lock_held_no_ping", nullptr, {}, {"running bridge"}, {}, "nobody answers"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

TEST(DoctorJSONTest, OneDocumentWithEveryCheck) {
  BridgeEnv env;
  chmod(env.sessionPath().c_str(), 0644);
  RunResult r = env.Run("doctor", {"--json"}, 60s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 1);
  auto doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["version"], "v1.0.53");
  EXPECT_EQ(doc["profile"], "test");
  std::map<std::string, std::string> status;
  for (const auto& c : doc["checks"]) status[c["name"]] = c["status"];
  EXPECT_EQ(status["session file"], "fail");
  EXPECT_EQ(status["bus"], "pass");
  EXPECT_EQ(status["backend"], "pass");
  EXPECT_EQ(status.count("agent"), 0u) << "the agent check runs with --agent only";
  for (const auto& c : doc["checks"]) {
    if (c["status"] == "fail") {
      EXPECT_TRUE(c.contains("hint")) << c.dump();
    }
  }
}

TEST(DoctorRefreshTest, AnExpiredTokenIsRefreshedAndSavedAsServeWould) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-old", "2000-01-01T00:00:00Z");
  RunResult r = env.Run("doctor", {}, 60s);
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(LineOf(r.out, "access token").find("expired, will refresh"), std::string::npos) << r.out;
  EXPECT_NE(LineOf(r.out, "token").find("refreshed; session file updated"), std::string::npos) << r.out;
  auto saved = json::parse(ReadFile(env.sessionPath()));
  EXPECT_NE(saved["access_token"], "access-old");
  EXPECT_NE(saved["refresh_token"], "refresh-old");
  env.secrets().Add(saved["access_token"].get<std::string>());
  EXPECT_EQ(ModeOf(env.sessionPath()), 0600u);
  EXPECT_EQ(r.out.find(saved["access_token"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace mirn::testsupport

namespace mirn::testsupport {
namespace {

// The bus account may not use one of the bridge's subjects: doctor names the
// refusal as a permissions violation.
TEST(DoctorBusPermissionsTest, ARefusedSubjectIsShownAsSuch) {
  struct Case {
    std::string permissions;  // of the user "bridge"
    std::string want;         // in the failing line
  };
  const Case cases[] = {
      {R"({subscribe: {deny: ["mirn.acp.u1.b1.*.input"]}})", "Permissions Violation for Subscription"},
      {R"({publish: {deny: ["mirn.acp.u1.b1.*.result"]}})", "Permissions Violation for Publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    BridgeEnv env;
    TempDir conf_dir;
    WriteFile(conf_dir / "nats.conf",
              "authorization {\n  users = [\n    {user: \"bridge\", password: \"pw\", "
              "permissions: " +
                  c.permissions + "}\n  ]\n}\n");
    NatsServer nats({"-c", conf_dir / "nats.conf"});
    env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z",
                     "nats://bridge:pw@127.0.0.1:" + std::to_string(nats.port()));
    env.secrets().Add("bridge:pw");
    RunResult r = env.Run("doctor", {}, 60s);
    EXPECT_EQ(r.status.code, 1) << r.out;
    auto marks = Marks(r.out);
    EXPECT_EQ(marks["bus"], kPass) << r.out;
    EXPECT_EQ(marks["bus permissions"], kFail) << r.out;
    EXPECT_NE(LineOf(r.out, "bus permissions").find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":pw@"), std::string::npos) << "the bus password is not printed";
  }
}

// Every section a hint can point to, and every message the bridge logs, is
// on the troubleshooting page.
TEST(DoctorDocsTest, TheTroubleshootingPageCoversHintsAndLogMessages) {
  const std::string src = std::getenv("MIRN_SOURCE_DIR") ? std::getenv("MIRN_SOURCE_DIR") : MIRN_TEST_SOURCE_DIR;
  const std::string page = ReadFile(src + "/docs/TROUBLESHOOTING.md");
  ASSERT_FALSE(page.empty());
  // GitHub's anchors of the "## " headings.
  std::set<std::string> anchors;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) != 0) continue;
    std::string a;
    for (char ch : line.substr(3)) {
      if (std::isalnum(static_cast<unsigned char>(ch)))
        a += static_cast<char>(std::tolower(ch));
      else if (ch == ' ' || ch == '-')
        a += '-';
    }
    anchors.insert(a);
  }
  // The anchor is a Fail call's last argument.
  const std::regex fail_anchor(R"re(r\.Fail\([\s\S]*?"([a-z-]+)"\);)re");
  const std::regex log_call(R"re(\.(Info|Warn|Error)\("([^"]+)")re");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !path.ends_with(".cpp") || path.ends_with("_test.cpp")) continue;
    if (path.find("/build/") != std::string::npos || path.find("/node_modules/") != std::string::npos) continue;
    const bool ours =
        path.find(src + "/cmd/") == 0 || path.find(src + "/internal/") == 0 || path.find(src + "/common/") == 0;
    if (!ours) continue;
    const std::string text = ReadFile(path);
    if (path.find("/cmd/mirn-acp/doctor_") != std::string::npos) {
      size_t calls = 0, found = 0;
      for (size_t at = 0; (at = text.find("r.Fail(", at)) != std::string::npos; ++at) ++calls;
      for (std::sregex_iterator it(text.begin(), text.end(), fail_anchor), end; it != end; ++it, ++found) {
        EXPECT_TRUE(anchors.count((*it)[1])) << path << " points to #" << (*it)[1] << ", which the page lacks";
      }
      EXPECT_EQ(found, calls) << path << ": a Fail call without an anchor";
    }
    for (std::sregex_iterator it(text.begin(), text.end(), log_call), end; it != end; ++it) {
      EXPECT_NE(page.find((*it)[2].str()), std::string::npos) << path << " logs \"" << (*it)[2] << "\"";
    }
  }
}

}  // namespace
}  // namespace mirn::testsupport
