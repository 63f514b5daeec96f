// `mirn-acp doctor` against the real local platform (nats-server, the
// identity-provider/backend stand-in, the SDK test agent), each case with
// one fault: the checks that must fail, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nats/nats.h>

#include "common/buildinfo/buildinfo.hpp"
#include "common/natsbus/test_helpers.hpp"
#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/fake_nats.hpp"
#include "tests/support/listen.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/sanitizers.hpp"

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
  std::map<std::string, std::string> env{};  // doctor's environment beside the fixture's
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
  ScopedEnv vars;
  for (const auto& [name, value] : f.env) vars.Set(name, value);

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
  if (!serve) {
    EXPECT_LE(env.stub().Requests("/.well-known/openid-configuration").size(), 1u)
        << "the discovery document is fetched once";
  }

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
              "that the bus is reachable from here"},
        Fault{"identity_provider_down",
              [](BridgeEnv& e) {
                static testsupport::RefusingPort nobody;  // held for the whole test binary
                SetSessionMember(e, "issuer", "http://127.0.0.1:" + std::to_string(nobody.port()));
              },
              {},
              {"identity provider"},
              {{"bus", kPass}, {"token", kSkip}},
              "oidc discovery: "},
        Fault{"identity_provider_names_another_issuer",
              [](BridgeEnv& e) {
                e.stub().Script(R"([{"path":"/.well-known/openid-configuration","body":{
                  "issuer":"https://elsewhere.example","authorization_endpoint":"https://elsewhere.example/a",
                  "token_endpoint":"https://elsewhere.example/t"}}])");
              },
              {},
              {"identity provider"},
              {{"bus", kPass}, {"token", kSkip}},
              "names another issuer \"https://elsewhere.example\""},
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
              "acp initialize: the agent did not complete the handshake within 500 ms",
              // given up after a short handshake limit, not doctor's 10 s
              {{"MIRN_TEST_HANDSHAKE_MS", "500"}}},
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
  EXPECT_EQ(doc["version"], buildinfo::Version);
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

// The code spans of a table row's first cell (the error or log text it
// names), with the table's escapes ("\\|", "\\`") undone.
std::vector<std::string> FirstCellSpans(const std::string& row) {
  size_t end = 1;
  while (end < row.size() && row[end] != '|') end += row[end] == '\\' ? 2 : 1;
  const std::string cell = row.substr(1, std::min(end, row.size()) - 1);
  std::vector<std::string> spans;
  for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
    std::string span;
    size_t i = at + 1;
    for (; i < cell.size() && cell[i] != '`'; ++i) {
      if (cell[i] == '\\' && i + 1 < cell.size() && (cell[i + 1] == '`' || cell[i + 1] == '|')) ++i;
      span += cell[i];
    }
    spans.push_back(span);
    at = i;
  }
  return spans;
}

// The literal pieces of a text as the page writes it: placeholders ("<dir>"
// with the path that follows it, "…", numbers, N) and the joints where the
// code puts pieces together (quotes, ": ", parentheses, "; ", ", ") split it.
std::vector<std::string> LiteralPieces(const std::string& text) {
  static const std::regex split(R"re(<[^>]*>[\w./*-]*|\xE2\x80\xA6|\.\.\.|[0-9]+|\b[NMK]\b|"|: |\(|\)|; |, )re");
  std::vector<std::string> pieces;
  for (std::sregex_token_iterator it(text.begin(), text.end(), split, -1), end; it != end; ++it) {
    std::string piece = *it;
    piece.erase(0, piece.find_first_not_of(' '));
    piece.erase(piece.find_last_not_of(' ') + 1);
    if (piece.size() >= 4) pieces.push_back(piece);
  }
  return pieces;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The files whose bytes hold the texts the program shows but does not write
// itself: the program and the shared libraries this test loads (the same bus
// client, HTTP and TLS libraries and C library as the program).
std::vector<std::string> ProgramFiles() {
  std::vector<std::string> files = {std::getenv("MIRN_ACP_BIN") ? std::getenv("MIRN_ACP_BIN") : "mirn-acp"};
  std::istringstream maps(ReadFile("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path == std::string::npos || line.find(".so", path) == std::string::npos) continue;
    const std::string file = line.substr(path);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

// Every error and log text the page names exists: stale rows fail. A text
// counts as existing when each of its literal pieces is in the sources, in
// the program or a library it loads (compared without case: the code
// lower-cases the first letter of some library texts), or is one of the
// nats-server's refusals.
TEST(DoctorDocsTest, EveryTextOnTheTroubleshootingPageExists) {
  // The page and the texts are the same in every build; instrumented, this
  // test's scan of the programs took 8 s of CPU and checked nothing more.
  if (kUnderSanitizer) GTEST_SKIP() << "a check of the documents, run by the plain build";
  const std::string src = std::getenv("MIRN_SOURCE_DIR") ? std::getenv("MIRN_SOURCE_DIR") : MIRN_TEST_SOURCE_DIR;
  const std::string page = ReadFile(src + "/docs/TROUBLESHOOTING.md");
  ASSERT_FALSE(page.empty());
  std::string sources;
  for (const std::string dir : {"/cmd", "/internal", "/common"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src + dir)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.ends_with("_test.cpp") || path.ends_with("_test.hpp")) continue;
      if (path.ends_with(".cpp") || path.ends_with(".hpp")) sources += Lower(ReadFile(path));
    }
  }
  std::string binaries;  // read once the sources lack a piece
  // The refusals of the nats-server that the bus client passes on word for
  // word. They are looked for in the server's program by themselves: it is
  // written in another language, whose own texts must not pass for ours.
  const std::string server = Lower(ReadFile(NatsServerBinary()));
  const std::vector<std::string> server_texts = {"permissions violation for publish to",
                                                 "permissions violation for subscription to"};
  for (const auto& text : server_texts) EXPECT_NE(server.find(text), std::string::npos) << text;
  size_t texts = 0;
  std::istringstream rows(page);
  for (std::string row; std::getline(rows, row);) {
    if (!row.starts_with("|") || row.starts_with("|---")) continue;
    for (const std::string& text : FirstCellSpans(row)) {
      ++texts;
      for (const std::string& piece : LiteralPieces(text)) {
        const std::string wanted = Lower(piece);
        if (sources.find(wanted) != std::string::npos) continue;
        if (std::find(server_texts.begin(), server_texts.end(), wanted) != server_texts.end()) continue;
        if (binaries.empty()) {
          for (const auto& file : ProgramFiles()) {
            const std::string bytes = ReadFile(file);
            ASSERT_FALSE(bytes.empty()) << "cannot read " << file;
            binaries += Lower(bytes);
          }
        }
        EXPECT_NE(binaries.find(wanted), std::string::npos)
            << "the page names \"" << text << "\", but \"" << piece << "\" is nowhere in the program\n  " << row;
      }
    }
  }
  EXPECT_GT(texts, 0u) << "no table row with a text was read";
}

}  // namespace
}  // namespace mirn::testsupport

namespace mirn::testsupport {
namespace {

// No byte a terminal acts on: C0 controls other than the line end, DEL,
// and the C1 controls (0xC2 0x80-0x9F in UTF-8).
std::string RawControl(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    const bool c1 = c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) return fmt::format("byte 0x{:02x} at {}", c, i);
  }
  return "";
}

// doctor ran to its end: it did not die of a signal, and said what it found.
void ExpectSoundRun(const RunResult& r) {
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_TRUE(r.status.exited) << "killed by signal " << r.status.signal << "\n" << r.out << r.err;
  EXPECT_TRUE(r.status.code == 0 || r.status.code == 1) << r.status.code;
  EXPECT_EQ(RawControl(r.out), "") << r.out;
  EXPECT_EQ(RawControl(r.err), "") << r.err;
}

// Servers whose greeting has members of the wrong type or control
// sequences in its texts: doctor reads each member as the type it must have
// and shows the texts escaped. The stand-in answers neither ping nor
// discover, so doctor waits out both limits: shortened here.
TEST(DoctorHostileTest, OddServerGreetings) {
  ScopedEnv vars;
  vars.Set("MIRN_TEST_DOCTOR_PING_MS", "200");
  vars.Set("MIRN_TEST_DOCTOR_DISCOVER_MS", "200");
  struct Case {
    std::string name;
    std::string info;
    std::string mark;
    std::string want;  // in the bus line
  };
  const std::string base = R"("server_id":"NFAKE","proto":1,"max_payload":1048576,"headers":true)";
  const Case cases[] = {
      {"name is a number", "{" + base + R"(,"server_name":5,"version":"2.10.0"})", kPass, "nats-server 2.10.0"},
      // The client itself refuses this one: a refusal without the
      // client's source places in it.
      {"version is an object", "{" + base + R"(,"server_name":"n1","version":{"a":1}})", kFail,
       "Invalid protocol: Asked for field 'version'"},
      {"control sequences", "{" + base + R"(,"server_name":"\u001b]0;pwned\u0007","version":"\u001b[2J\u009b1m"})",
       kPass, R"(nats-server \x1b[2J\u009b1m (\x1b]0;pwned\a))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    FakeNatsServer fake(c.info);
    env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", fake.URL());
    RunResult r = env.Run("doctor", {}, 60s);
    ExpectSoundRun(r);
    EXPECT_EQ(Marks(r.out)["bus"], c.mark) << r.out;
    EXPECT_NE(LineOf(r.out, "bus").find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(LineOf(r.out, "bus").find(".c:"), std::string::npos) << "no library internals: " << r.out;
  }
}

// Whoever may publish on the user's subjects can answer ping and discover:
// answers of the wrong shape are read type-checked and shown escaped.
TEST(DoctorHostileTest, OddPingAndDiscoverAnswers) {
  BridgeEnv env;
  auto peer = natsbus::testing::RawConnect(env.nats().URL());
  ASSERT_TRUE(peer);
  struct Responder {
    natsConnection* nc;
    std::vector<std::string> answers;
  };
  auto answer_all = [](natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* r = static_cast<Responder*>(closure);
    if (const char* reply = natsMsg_GetReply(msg)) {
      for (const auto& a : r->answers) natsConnection_Publish(nc, reply, a.data(), static_cast<int>(a.size()));
      natsConnection_Flush(nc);
    }
    natsMsg_Destroy(msg);
  };
  Responder ping{peer.get(), {"\x1b[31mred\x1b[0m"}};
  Responder discover{peer.get(),
                     {R"({"bridge_id":5})", R"({"bridge_id":"b\u001b[2J","profile":{"x":1},"host":"h\u0007"})",
                      "\x1b]0;not json\x07", R"({"bridge_id":")" + std::string(5000, 'x') + R"("})"}};
  natsSubscription* s1 = nullptr;
  natsSubscription* s2 = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&s1, peer.get(), "mirn.acp.u1.b1.ping", answer_all, &ping), NATS_OK);
  ASSERT_EQ(natsConnection_Subscribe(&s2, peer.get(), "mirn.acp.u1.discover", answer_all, &discover), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(peer.get()), NATS_OK);

  RunResult r = env.Run("doctor", {}, 60s);
  ExpectSoundRun(r);
  const std::string running = LineOf(r.out, "running bridge");
  EXPECT_NE(running.find(R"(\x1b[31mred)"), std::string::npos) << r.out;
  const std::string found = LineOf(r.out, "discover");
  EXPECT_EQ(Marks(r.out)["discover"], kPass) << r.out;
  EXPECT_NE(found.find("3 bridges"), std::string::npos) << found;
  EXPECT_NE(found.find("? (profile ?)"), std::string::npos) << found;
  EXPECT_NE(found.find(R"(b\x1b[2J (profile ? on h\a))"), std::string::npos) << found;
  EXPECT_NE(found.find("1 answer is not a JSON object"), std::string::npos) << found;
  EXPECT_LT(found.size(), 1000u) << "a long answer is cut";
  natsSubscription_Destroy(s1);
  natsSubscription_Destroy(s2);
}

// Agents that answer the handshake in odd ways, and one that refuses the
// sign-in that serve would make: doctor performs serve's handshake.
TEST(DoctorHostileTest, OddAgents) {
  const std::string head = R"(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m or "method" not in m:
        continue
    def answer(**kw):
        kw.update({"jsonrpc": "2.0", "id": m["id"]})
        print(json.dumps(kw), flush=True)
)";
  struct Case {
    std::string name;
    std::string script;  // the body of the loop, after `answer` is defined
    std::string yaml;    // more profile lines
    std::string mark;
    std::string want;  // in the agent line
  };
  const Case cases[] = {
      {"error is a string", R"(    answer(error="boom")
)",
       "", kFail, "acp initialize: "},
      {"name is a number, version has control sequences",
       R"(    if m["method"] == "initialize":
        answer(result={"protocolVersion": 1, "agentInfo": {"name": 5, "version": "\u001b[2J"},
                       "agentCapabilities": {"\u001b[31m": True}})
)",
       "", kPass, R"(unnamed agent \x1b[2J, protocol 1, capabilities: \x1b[31m)"},
      // Bidirectional isolates and marks reorder what a terminal shows ("✓ … passed" after a failure).
      {"name with bidirectional isolates",
       R"(    if m["method"] == "initialize":
        answer(result={"protocolVersion": 1,
                       "agentInfo": {"name": "a\u2066b\u2067c\u2068d\u2069e\u061cf\u2060g", "version": "1"}})
)",
       "", kPass, R"(a\u2066b\u2067c\u2068d\u2069e\u061cf\u2060g 1, protocol 1)"},
      {"result is not an object", R"(    answer(result=[1, 2])
)",
       "", kPass, "unnamed agent, protocol ?"},
      {"error with a megabyte message", R"(    answer(error={"code": -1, "message": "\u001b[2J" + "x" * 1000000})
)",
       "", kFail, R"(acp initialize: \x1b[2Jxxx)"},
      {"sign-in refused",
       R"(    if m["method"] == "initialize":
        answer(result={"protocolVersion": 1, "authMethods": [{"id": "key", "name": "Key"}]})
    elif m["method"] == "authenticate":
        answer(error={"code": -32000, "message": "bad key"})
)",
       "    auth_method: key\n", kFail, R"(acp authenticate "key": bad key)"},
      {"sign-in accepted",
       R"(    if m["method"] == "initialize":
        answer(result={"protocolVersion": 1, "authMethods": [{"id": "key", "name": "Key"}]})
    elif m["method"] == "authenticate":
        answer(result={})
)",
       "    auth_method: key\n", kPass, R"(signed in with "key")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    WriteFile(env.dir() + "/agent.py", head + c.script);
    env.WriteConfig("    command: python3\n    args: [\"" + env.dir() + "/agent.py\"]\n" + c.yaml);
    RunResult r = env.Run("doctor", {"--agent"}, 60s);
    ExpectSoundRun(r);
    const std::string line = LineOf(r.out, "agent");
    EXPECT_EQ(Marks(r.out)["agent"], c.mark) << r.out;
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    EXPECT_LT(line.size(), 1500u) << "a long answer is cut";
  }
}

// The agent cannot be started: its error is named once.
TEST(DoctorHostileTest, AgentThatCannotStartIsNamedOnce) {
  BridgeEnv env;
  env.WriteConfig("    command: /nonexistent/agent-bin\n");
  RunResult r = env.Run("doctor", {"--agent"}, 60s);
  ExpectSoundRun(r);
  const std::string line = LineOf(r.out, "agent");
  const std::string once = R"(start agent "/nonexistent/agent-bin")";
  ASSERT_NE(line.find(once), std::string::npos) << line;
  EXPECT_EQ(line.find(once, line.find(once) + 1), std::string::npos) << line;
}

// doctor reaches the bus as serve does: the same server pool, the same TLS
// rule, the same redaction, and advice that fits the cause.
TEST(DoctorBusOptionsTest, ConnectsAsServeDoes) {
  TempDir conf_dir;
  WriteFile(conf_dir / "nats.conf",
            "authorization {\n  users = [\n    {user: \"bridge\", password: \"p@ss\"}\n  ]\n}\n");
  NatsServer secured({"-c", conf_dir / "nats.conf"});
  RefusingPort nobody;
  const std::string host = "127.0.0.1:" + std::to_string(secured.port());
  struct Case {
    std::string name;
    std::string url;
    std::string mark;
    std::string want;  // in the bus line
  };
  const Case cases[] = {
      {"a pool whose first server is down",
       "nats://bridge:p@ss@127.0.0.1:" + std::to_string(nobody.port()) + ", nats://bridge:p@ss@" + host, kPass,
       "connected to nats://bridge:***@" + host},
      {"a password with @", "nats://bridge:p@ss@" + host, kPass, "connected to nats://bridge:***@" + host},
      {"a wrong password", "nats://bridge:wr@ng@" + host, kFail, "the bus refused the credentials"},
      // The pool's comma splits this URL; no piece of it reaches the text.
      {"a password with a comma", "nats://bridge:p,ss@" + host, kFail,
       "a password holding ',' cannot be written in the URL"},
      {"tls:// to a server without TLS", "tls://bridge:p@ss@" + host, kFail, "TLS with the bus failed"},
      {"nobody there", "nats://127.0.0.1:" + std::to_string(nobody.port()), kFail,
       "that the bus is reachable from here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", c.url);
    env.secrets().Add("p@ss");
    env.secrets().Add("wr@ng");
    RunResult r = env.Run("doctor", {}, 60s);
    ExpectSoundRun(r);
    const std::string line = LineOf(r.out, "bus");
    EXPECT_EQ(Marks(r.out)["bus"], c.mark) << r.out;
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    EXPECT_EQ(line.find("ss@"), std::string::npos) << "no end of a password: " << line;
    EXPECT_EQ(line.find(".c:"), std::string::npos) << "no library internals: " << line;
  }
}

}  // namespace
}  // namespace mirn::testsupport
