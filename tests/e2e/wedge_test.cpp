// The bridge never wedges: with the real mirn-acp binary, a real nats-server
// and agents that misbehave on purpose, no single peer can stop it dead or
// blow it up, and its shutdown always ends. An agent whose child keeps its
// output open, or that stops reading its input, floods permission requests,
// reads large files at once or stays silent at the handshake; a network path
// that goes silent; a bus account that may not subscribe, or whose password
// changes on the server; cancels right behind their prompts; a signal while
// turns run; a service manager that never reads its notify socket.
//
// Every wait has a bound, and the bounds are generous: a failure here means
// a hang or a lost result, never a slow machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/proc_watch.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/tcp_relay.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What is left of the time until `deadline`, never negative.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
}

long Ms(Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Sends SIGTERM; the exit status when the process ended within `bound`.
std::optional<ExitStatus> StopWithin(Child& child, std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  child.Signal(SIGTERM);
  auto st = child.Wait(bound);
  std::printf("SIGTERM: %s after %ld ms\n", st ? "exited" : "still running", Ms(Clock::now() - start));
  return st;
}

// The log lines that name one of `turns`, and those of the bus client, for
// a failure message.
std::string LogOfTurns(const BridgeEnv& env, const std::vector<std::string>& turns) {
  std::string out;
  for (const auto& line : env.Log()) {
    if (!line.is_object()) continue;
    const std::string turn = line.value("turn_id", "");
    if (std::find(turns.begin(), turns.end(), turn) != turns.end() || line.value("message", "").starts_with("nats ")) {
      out += line.dump() + "\n";
    }
  }
  return out;
}

// The error of the "command failed" line, "" when there is none.
std::string CommandFailure(const BridgeEnv& env) {
  auto lines = env.LogWith("command failed");
  return lines.empty() ? "" : lines.back().value("error", "");
}

// How a turn may end when the agent stops reading its input: with an error
// that says so, or cancelled.
bool EndedAsAgentNotReading(const json& result) {
  if (result.contains("error")) {
    return result["error"].get<std::string>().find("agent is not reading its input") != std::string::npos;
  }
  return result["payload"].value("stop_reason", "") == "cancelled";
}

// The counts in a "key=N,key=N" text after `prefix`.
std::map<std::string, long> Counts(const std::string& answer, const std::string& prefix) {
  std::map<std::string, long> out;
  if (!answer.starts_with(prefix)) return out;
  std::regex entry("([a-z]+)=([0-9]+)");
  std::string rest = answer.substr(prefix.size());
  for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it) {
    out[(*it)[1].str()] = std::stol((*it)[2].str());
  }
  return out;
}

// A nats-server configuration file with two users, rewritten while the
// server runs: the platform, free to do anything, and the bridge, with a
// password and permissions (nats-server syntax, "" for none). It names the
// server, as a reload must keep the name given on the command line.
class BusUsers {
 public:
  BusUsers() : name_("mirn-wedge-" + std::filesystem::path(dir_.path()).filename().string()) {}

  void Write(const std::string& bridge_password, const std::string& bridge_permissions = "") {
    std::ostringstream c;
    c << "server_name: \"" << name_ << "\"\n"
      << "authorization {\n  users = [\n"
      << "    {user: platform, password: \"platform-pw\"}\n"
      << "    {user: bridge, password: \"" << bridge_password << "\"";
    if (!bridge_permissions.empty()) c << ", permissions: " << bridge_permissions;
    c << "}\n  ]\n}\n";
    WriteFile(path(), c.str());
  }
  // How a BridgeEnv's server reads the file and its platform side signs in.
  BusSetup Setup() const { return {{"-c", path(), "-n", name_}, "platform", "platform-pw"}; }

 private:
  std::string path() const { return dir_ / "nats.conf"; }

  TempDir dir_;
  std::string name_;
};

// ------------------------------------------------------------------ the agent's end

// The agent starts a child in a session of its own that keeps the agent's
// standard output open, then exits mid-turn: the end of the process is the
// end of the connection, whatever holds the pipe.
TEST(WedgeAgent, AChildHoldingTheAgentsOutputDoesNotHideItsEnd) {
  BridgeEnv env;
  const std::string orphans = env.dir() + "/orphans";
  KillListedAtEnd cleanup(orphans, "python");
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();

  env.SendPrompt("c1", "o1", "say before\norphan " + orphans + "\nexit");
  json result = env.WaitResult("o1", 10s);
  ASSERT_FALSE(result.is_null()) << "no result for the turn whose agent ended; log:\n" << ReadFile(env.logPath());
  const std::string pids = ReadFile(orphans);
  ASSERT_FALSE(pids.empty()) << "the agent started no child";
  EXPECT_TRUE(Running(std::stoi(pids))) << "the child holding the pipe was gone already: the case was not shown";
  EXPECT_NE(result.value("error", "").find("agent connection closed"), std::string::npos) << result.dump();

  ASSERT_TRUE(env.WaitLog("acp: agent connection closed; redialing", 1, 10s)) << ReadFile(env.logPath());
  EXPECT_EQ(env.LogWith("acp: agent connection closed; redialing")[0]["level"], "warn");
  ASSERT_TRUE(env.WaitLog("acp: agent reconnected", 1, 15s)) << ReadFile(env.logPath());
  env.SendPrompt("c2", "o2", "say after");
  json next = env.WaitResult("o2", 15s);
  ASSERT_FALSE(next.is_null()) << "the redialled agent served nothing";
  EXPECT_EQ(next["payload"]["answer"], "after");

  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
  EXPECT_TRUE(st->exited && st->code == 0);
}

// The same child, but the agent lives on in a running turn: SIGTERM must end
// the bridge, and the turn gets its result first.
TEST(WedgeAgent, SigtermEndsTheBridgeWhileAChildHoldsTheAgentsOutput) {
  BridgeEnv env;
  const std::string orphans = env.dir() + "/orphans";
  KillListedAtEnd cleanup(orphans, "python");
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();

  env.SendPrompt("c1", "h1", "orphan " + orphans + "\nsay started\nslow");
  ASSERT_FALSE(env.WaitType("h1", "update", 15s).is_null());
  ASSERT_FALSE(ReadFile(orphans).empty()) << "the agent started no child";

  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s; log:\n" << ReadFile(env.logPath());
  EXPECT_TRUE(st->exited && st->code == 0);
  json result = env.WaitResult("h1", 5s);
  ASSERT_FALSE(result.is_null()) << "the running turn got no result";
  EXPECT_TRUE(result.contains("error") || result["payload"]["stop_reason"] == "cancelled") << result.dump();
}

// ------------------------------------------------------------------ the agent's requests

// 2,000 permission requests in one turn: threads stay bounded and every
// request gets an answer (allowed, cancelled or refused), whether the user
// answers each question that reaches the platform or the prompt ends before
// any answer (the agent then waits for them in its next prompt).
TEST(WedgeAgent, APermissionFloodIsAnsweredWithBoundedThreads) {
  constexpr int kRequests = 2000;
  constexpr long kMaxThreads = 64;
  struct Case {
    std::string name;
    bool user_answers;
  } cases[] = {{"the user answers", true}, {"the prompt ends first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    env.WriteConfig(BridgeEnv::RoughAgentYaml());
    auto child = env.StartServing();
    ProcSampler sampler(child->pid());

    const std::string flood = "permflood " + std::to_string(kRequests) + (c.user_answers ? "" : " nowait");
    env.SendPrompt("c1", "f1", flood);
    // Every question that reaches the platform is allowed (or left alone),
    // until the turn ends.
    json result;
    int asked = 0;
    size_t seen = 0;
    const auto deadline = Clock::now() + 120s;
    while (result.is_null() && Clock::now() < deadline) {
      auto fresh = env.WaitResultsAfter(seen, 1s);
      seen += fresh.size();
      for (const auto& m : fresh) {
        if (m.envelope.value("turn_id", "") != "f1") continue;
        const std::string type = m.envelope.value("type", "");
        if (type == "permission_request") {
          ++asked;
          if (c.user_answers) {
            env.SendInput("c1",
                          PermissionResponse("f1", m.envelope["payload"]["permission_id"], {{"option_id", "allow"}}));
          }
        } else if (type == "result") {
          result = m.envelope;
        }
      }
    }
    ASSERT_FALSE(result.is_null()) << "the turn never ended";
    ASSERT_FALSE(result.contains("error")) << result.dump();
    if (!c.user_answers) {
      env.SendPrompt("c2", "f2", "permwait");
      result = env.WaitResult("f2", 150s);
      ASSERT_FALSE(result.is_null()) << "the agent's wait for the answers never ended";
    }
    sampler.Stop();
    const ProcStatus peak = sampler.Peak();
    std::printf("%d permission requests (%s), %d reached the platform: peak threads %ld, peak RSS %ld KiB\n", kRequests,
                c.name.c_str(), asked, peak.threads, peak.rss_kib);
    EXPECT_LE(peak.threads, kMaxThreads);
    const std::string answer = result["payload"]["answer"];
    auto counts = Counts(answer, "perm:");
    ASSERT_EQ(counts.size(), 4u) << answer;
    EXPECT_EQ(counts["missing"], 0) << "requests the bridge never answered: " << answer;
    EXPECT_EQ(counts["selected"] + counts["cancelled"] + counts["error"], kRequests) << answer;
    if (c.user_answers) {
      EXPECT_GE(counts["selected"], 1) << "no question reached the user: " << answer;
      EXPECT_LE(counts["selected"], asked) << answer;
    } else {
      EXPECT_EQ(counts["selected"], 0) << answer;
    }

    env.SendPrompt("c3", "f3", "say still here");
    json next = env.WaitResult("f3", 15s);
    ASSERT_FALSE(next.is_null());
    EXPECT_EQ(next["payload"]["answer"], "still here");
    EXPECT_FALSE(child->Wait(0ms).has_value()) << "the bridge ended";
    Terminate(*child);
  }
}

// The reads take long in a debug or sanitizer build on a busy machine, so the
// wait for the answer has no fixed bound of its own short of a long one: it
// gives up when neither the bridge nor the agent has used any CPU for 30 s,
// as they do when the bridge wedges.
TEST(WedgeAgent, ConcurrentLargeFileReadsStayWithinTheirMemoryBound) {
  constexpr size_t kFileBytes = 60u << 20;
  constexpr int kReads = 8;
  constexpr long kMaxPeakKiB = 400 * 1024;
  constexpr auto kIdle = 30s;
  BridgeEnv env;
  const std::string pids = env.dir() + "/agent-pids";
  KillListedAtEnd cleanup(pids, "python");
  env.WriteConfig(BridgeEnv::RoughAgentYaml({"ROUGH_AGENT_PIDS=" + pids}));
  const std::string file = env.dir() + "/large.txt";
  {
    std::ofstream f(file, std::ios::binary);
    const std::string line = std::string(63, 'r') + "\n";
    for (size_t n = 0; n < kFileBytes; n += line.size()) f << line;
  }
  ASSERT_EQ(std::filesystem::file_size(file), kFileBytes);
  auto child = env.StartServing();

  const pid_t agent = std::stoi(ReadFile(pids));
  env.SendPrompt("c1", "r1", "readmany " + file + " " + std::to_string(kReads));
  json result;
  long cpu = -1;
  auto last_progress = Clock::now();
  const auto deadline = Clock::now() + 600s;
  while (result.is_null() && Clock::now() < deadline && Clock::now() - last_progress < kIdle) {
    result = env.WaitResult("r1", 1s);
    const long now = CpuTicks(child->pid()) + CpuTicks(agent);
    if (now != cpu) last_progress = Clock::now();
    cpu = now;
  }
  ASSERT_FALSE(result.is_null()) << "the turn never ended: neither the bridge nor the agent used any CPU for "
                                 << std::chrono::duration_cast<std::chrono::seconds>(kIdle).count()
                                 << " s; bridge peak RSS (VmHWM) " << ReadProcStatus(child->pid()).hwm_kib << " KiB";
  const ProcStatus status = ReadProcStatus(child->pid());
  ASSERT_FALSE(result.contains("error")) << result.dump();
  const std::string answer = result["payload"]["answer"];
  ASSERT_TRUE(answer.starts_with("reads:")) << answer;
  std::istringstream entries(answer.substr(6));
  int whole = 0, errors = 0, total = 0;
  for (std::string e; std::getline(entries, e, ',');) {
    ++total;
    if (e == "error") {
      ++errors;
    } else {
      EXPECT_EQ(e, std::to_string(kFileBytes)) << "a read that neither carried the file nor failed";
      whole += e == std::to_string(kFileBytes);
    }
  }
  std::printf("%d concurrent reads of %zu MiB: %d whole, %d refused; bridge peak RSS (VmHWM) %ld KiB\n", kReads,
              kFileBytes >> 20, whole, errors, status.hwm_kib);
  EXPECT_EQ(total, kReads) << answer;
  EXPECT_GE(whole, 1) << "no read carried the file";
  EXPECT_GT(status.hwm_kib, 0);
  // The address sanitizer keeps freed memory in quarantine: its peak says nothing of ours.
  if (!kUnderSanitizer) {
    EXPECT_LT(status.hwm_kib, kMaxPeakKiB);
  }
  Terminate(*child);
}

// The agent stops reading its standard input for good while 100 prompts of
// 900 KiB are on their way to it, each on a conversation whose agent session
// exists already (so each goes straight to the agent); some are cancelled at
// once. Every turn ends, memory stays bounded, the agent is redialled.
// Under a sanitizer, where the memory bound is not held, 30 prompts take the
// same paths (the stalled write, the queue behind it, cancels, the redial) at
// a third of the cost: 100 made this one test a tenth of the whole suite's CPU.
TEST(WedgeAgent, AnAgentThatStopsReadingEndsEveryTurn) {
  constexpr int kTurns = kUnderSanitizer ? 30 : 100;
  constexpr long kMaxPeakKiB = 200 * 1024;
  ScopedEnv vars;
  vars.Set("MIRN_TEST_AGENT_WRITE_MS", "2000");
  BridgeEnv env;
  const std::string pids = env.dir() + "/agent-pids";
  KillListedAtEnd cleanup(pids, "python");
  env.WriteConfig(BridgeEnv::RoughAgentYaml({"ROUGH_AGENT_PIDS=" + pids}));
  auto child = env.StartServing();

  std::vector<std::string> sessions(kTurns);
  for (int i = 0; i < kTurns; ++i) env.SendPrompt("c" + std::to_string(i), "w" + std::to_string(i), "say warm");
  for (int i = 0; i < kTurns; ++i) {
    const std::string turn = "w" + std::to_string(i);
    ASSERT_FALSE(env.WaitResult(turn, 30s).is_null()) << turn;
    json started = env.WaitType(turn, "session_started", 0ms);
    ASSERT_FALSE(started.is_null()) << turn;
    sessions[i] = started["payload"]["acp_session_id"];
  }

  env.SendPrompt("deaf", "d0", "deaf");
  ASSERT_FALSE(env.WaitType("d0", "update", 15s).is_null()) << "the agent did not get to stop reading";
  const std::string question = "say big\n#" + std::string(900 * 1024, 'x');
  const auto sending = Clock::now();
  std::vector<std::string> turns = {"d0"};
  // At most a few prompts are on the bus at once: the bridge takes each one
  // in before the next ones pile up in its subscription.
  constexpr size_t kOnTheBus = 8;
  const size_t started_before = env.LogWith("turn started").size();
  for (int i = 0; i < kTurns; ++i) {
    const std::string conv = "c" + std::to_string(i), turn = "b" + std::to_string(i);
    env.SendPrompt(conv, turn, question, {{"acp_session_id", sessions[i]}});
    turns.push_back(turn);
    if (i % 10 == 0) env.SendInput(conv, Cancel(turn));
    if (size_t(i) + 1 > kOnTheBus) {
      ASSERT_TRUE(env.WaitLog("turn started", started_before + size_t(i) + 1 - kOnTheBus, 30s))
          << "the bridge stopped taking prompts in";
    }
  }

  std::printf("%d prompts of 900 KiB sent in %ld ms\n", kTurns, Ms(Clock::now() - sending));
  int not_reading = 0, cancelled_results = 0, served = 0;
  std::vector<std::string> missing;
  const auto deadline = Clock::now() + 120s;
  for (const auto& turn : turns) {
    json result = env.WaitResult(turn, Left(deadline));
    if (result.is_null()) {
      missing.push_back(turn);
      continue;
    }
    SCOPED_TRACE(turn);
    if (result.contains("error") || result["payload"].value("stop_reason", "") == "cancelled") {
      EXPECT_TRUE(EndedAsAgentNotReading(result)) << result.dump();
      (result.contains("error") ? not_reading : cancelled_results)++;
    } else {
      // Reached the redialled agent, which reads.
      EXPECT_NE(turn, "d0");
      EXPECT_EQ(result["payload"]["answer"], "big");
      ++served;
    }
  }
  const ProcStatus status = ReadProcStatus(child->pid());
  std::printf(
      "agent not reading, %d prompts of 900 KiB: %d ended as not reading, %d cancelled, %d served after the redial, "
      "%d without a result; bridge peak RSS (VmHWM) %ld KiB, threads now %ld\n",
      kTurns + 1, not_reading, cancelled_results, served, int(missing.size()), status.hwm_kib, status.threads);
  if (!kUnderSanitizer) {
    EXPECT_LT(status.hwm_kib, kMaxPeakKiB);
  }
  ASSERT_TRUE(missing.empty()) << "turns that never ended: " << testing::PrintToString(missing) << "; their log:\n"
                               << LogOfTurns(env, missing);
  EXPECT_GE(not_reading, 1) << "no turn ended with the agent's failure to read";

  ASSERT_TRUE(env.WaitLog("acp: agent reconnected", 1, 20s)) << "the agent was not redialled";
  env.SendPrompt("after", "a1", "say fine");
  json next = env.WaitResult("a1", 15s);
  ASSERT_FALSE(next.is_null());
  EXPECT_EQ(next["payload"]["answer"], "fine");
  Terminate(*child);
}

// ------------------------------------------------------------------ the agent's handshake

TEST(WedgeAgent, AnAgentSilentAtInitializeFailsStartUp) {
  ScopedEnv vars;
  vars.Set("MIRN_TEST_HANDSHAKE_MS", "500");
  BridgeEnv env;
  env.WriteConfig(env.TestAgentYaml({"ACP_TEST_NO_INIT=1"}));
  const auto start = Clock::now();
  RunResult r = env.Run("serve", {}, 20s);
  const auto took = Clock::now() - start;
  std::printf("serve with an agent silent at initialize ended after %ld ms\n", Ms(took));
  ASSERT_FALSE(r.timed_out) << "serve still waited for the agent after 20 s";
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(CommandFailure(env).starts_with("connect agent: ")) << ReadFile(env.logPath());
  EXPECT_TRUE(env.LogWith("mirn-acp ready").empty());
}

// The first start answers; every later one is silent at initialize. The
// bound is long enough for the first start of a Python agent on a busy
// machine and short against the default.
TEST(WedgeAgent, AnAgentSilentAtInitializeOnARedialIsRetried) {
  constexpr long kHandshakeMs = 3000;
  ScopedEnv vars;
  vars.Set("MIRN_TEST_HANDSHAKE_MS", std::to_string(kHandshakeMs));
  BridgeEnv env;
  const std::string pids = env.dir() + "/agent-pids";
  KillListedAtEnd cleanup(pids, "python");
  env.WriteConfig(BridgeEnv::RoughAgentYaml(
      {"ROUGH_AGENT_SILENT_INIT=" + env.dir() + "/initialized-once", "ROUGH_AGENT_PIDS=" + pids}));
  auto child = env.StartServing();

  env.SendPrompt("c1", "k1", "crash");
  ASSERT_FALSE(env.WaitResult("k1", 15s).is_null());
  ASSERT_TRUE(env.WaitLog("acp: redial failed; retrying", 2, 30s))
      << "the silent agent was not given up and redialled; log:\n"
      << ReadFile(env.logPath());
  for (const auto& line : env.LogWith("acp: redial failed; retrying")) {
    EXPECT_NE(line.value("error", "").find(std::to_string(kHandshakeMs) + " ms"), std::string::npos) << line.dump();
  }
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the bridge ended";
  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
  EXPECT_TRUE(st->exited && st->code == 0);
}

// ------------------------------------------------------------------ turns and their cancels

TEST(WedgeTurns, ACancelRightBehindItsPromptCancelsThatPrompt) {
  constexpr int kTurns = 100;
  BridgeEnv env;
  auto child = env.StartServing();
  for (int i = 0; i < kTurns; ++i) {
    const std::string conv = "k" + std::to_string(i), turn = "t" + std::to_string(i);
    env.SendPrompt(conv, turn, "slow");
    env.SendInput(conv, Cancel(turn));
  }
  int missing = 0;
  const auto deadline = Clock::now() + 30s;
  for (int i = 0; i < kTurns; ++i) {
    const std::string turn = "t" + std::to_string(i);
    json result = env.WaitResult(turn, Left(deadline));
    if (result.is_null()) {
      ++missing;
      continue;
    }
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result["payload"]["stop_reason"], "cancelled") << result.dump();
  }
  EXPECT_EQ(missing, 0) << "turns whose cancel was lost";
  EXPECT_TRUE(env.LogWith("cancel for no running turn").empty()) << "a cancel overtook its prompt";
  Terminate(*child);
}

// The results of the cut turns go out before the bus closes, also when the
// token has expired by then and the identity provider takes its time to
// issue the next one.
TEST(WedgeTurns, SigtermDuringRunningTurnsPublishesEveryResultThenExits) {
  constexpr int kTurns = 10;
  struct Case {
    std::string name;
    bool slow_tokens;
  } cases[] = {{"token at hand", false}, {"token expired, the refresh takes 200 ms", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeEnv env;
    auto child = env.StartServing();
    for (int i = 0; i < kTurns; ++i) env.SendPrompt("s" + std::to_string(i), "s" + std::to_string(i), "say on\nslow");
    for (int i = 0; i < kTurns; ++i) {
      ASSERT_FALSE(env.WaitType("s" + std::to_string(i), "update", 20s).is_null()) << i;
    }
    if (c.slow_tokens) {
      env.secrets().Add("access-slow");
      env.secrets().Add("refresh-slow");
      env.stub().Script(R"([{"path":"/token","delay":0.2,"body":{"access_token":"access-slow",)"
                        R"("token_type":"Bearer","expires_in":3600,"refresh_token":"refresh-slow"}}])");
      env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
    }

    auto st = StopWithin(*child, 10s);
    ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
    EXPECT_TRUE(st->exited && st->code == 0);
    int missing = 0;
    // Published before the bridge closed the bus: on their way to us already.
    const auto deadline = Clock::now() + 5s;
    for (int i = 0; i < kTurns; ++i) {
      json result = env.WaitResult("s" + std::to_string(i), Left(deadline));
      if (result.is_null()) {
        ++missing;
        continue;
      }
      EXPECT_TRUE(result.contains("error") || result["payload"]["stop_reason"] == "cancelled") << result.dump();
    }
    EXPECT_EQ(missing, 0) << "running turns whose result never left the bridge; log:\n" << ReadFile(env.logPath());
  }
}

// The agent process the bridge started (its child running node).
std::optional<pid_t> AgentOf(const Child& bridge) {
  for (const ProcStat& p : AllProcesses()) {
    if (p.ppid == bridge.pid() && p.state != 'Z') return p.pid;
  }
  return std::nullopt;
}

// An agent that streams, then neither answers the prompt nor honours its
// cancel, while it goes on serving other sessions: the cancelled turn ends
// after the cancel grace with stop reason "cancelled"; the next prompt on
// the same agent session runs; another conversation's turn runs meanwhile;
// SIGTERM ends the bridge within its bound.
TEST(WedgeTurns, AnAgentThatIgnoresTheCancelCannotHoldTheTurn) {
  constexpr auto kGrace = 1000ms;
  ScopedEnv vars;
  vars.Set("MIRN_TEST_CANCEL_GRACE_MS", std::to_string(kGrace.count()));
  BridgeEnv env;
  auto child = env.StartServing();

  env.SendPrompt("c1", "first", "say hello");
  json first = env.WaitType("first", "session_started");
  ASSERT_FALSE(first.is_null());
  const std::string session = first["payload"]["acp_session_id"];
  ASSERT_FALSE(env.WaitResult("first").is_null());

  env.SendPrompt("c1", "deaf", "say streaming\ndeaf", {{"acp_session_id", session}});
  ASSERT_FALSE(env.WaitType("deaf", "update").is_null());
  env.SendPrompt("c1", "next", "say next", {{"acp_session_id", session}});  // waits in the session's line
  env.SendPrompt("c2", "other", "say other");                               // another conversation
  json other = env.WaitResult("other", 10s);
  ASSERT_FALSE(other.is_null()) << "another conversation waited behind the deaf turn";
  EXPECT_EQ(other["payload"]["answer"], "other");

  const auto cancelled_at = Clock::now();
  env.SendInput("c1", Cancel("deaf"));
  json deaf = env.WaitResult("deaf", kGrace + 5s);
  ASSERT_FALSE(deaf.is_null()) << "the cancelled turn never ended; log:\n" << LogOfTurns(env, {"deaf"});
  std::printf("the ignored cancel ended its turn after %ld ms (grace %ld ms)\n", Ms(Clock::now() - cancelled_at),
              long(kGrace.count()));
  EXPECT_FALSE(deaf.contains("error")) << deaf.dump();
  EXPECT_EQ(deaf["payload"]["stop_reason"], "cancelled");
  EXPECT_EQ(deaf["payload"]["answer"], "streaming");
  EXPECT_EQ(env.LogWith("acp: the agent did not end the cancelled turn; cut").size(), 1u);

  json next = env.WaitResult("next", 10s);
  ASSERT_FALSE(next.is_null()) << "the session's next prompt never ran";
  EXPECT_EQ(next["payload"]["answer"], "next");

  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
  EXPECT_TRUE(st->exited && st->code == 0);
}

// An agent that stops answering altogether (SIGSTOP): a prompt on a new
// conversation ends with an error within the session set-up bound; one
// cancelled at once ends at once, as cancelled.
TEST(WedgeTurns, AStoppedAgentCannotHoldATurn) {
  constexpr auto kSetup = 1500ms;
  ScopedEnv vars;
  vars.Set("MIRN_TEST_SESSION_SETUP_MS", std::to_string(kSetup.count()));
  vars.Set("MIRN_TEST_CANCEL_GRACE_MS", "1000");
  BridgeEnv env;
  auto child = env.StartServing();
  auto agent = AgentOf(*child);
  ASSERT_TRUE(agent.has_value());
  ASSERT_EQ(::kill(*agent, SIGSTOP), 0);

  const auto sent = Clock::now();
  env.SendPrompt("c1", "bounded", "say never");
  env.SendPrompt("c2", "cancelled", "say never");
  env.SendInput("c2", Cancel("cancelled"));
  json cancelled = env.WaitResult("cancelled", 10s);
  ASSERT_FALSE(cancelled.is_null()) << "the cancelled turn waited for the stopped agent";
  std::printf("cancelled turn ended after %ld ms\n", Ms(Clock::now() - sent));
  EXPECT_EQ(cancelled["payload"]["stop_reason"], "cancelled") << cancelled.dump();
  json bounded = env.WaitResult("bounded", kSetup + 10s);
  ASSERT_FALSE(bounded.is_null()) << "session/new waited for the stopped agent without a bound";
  std::printf("unanswered session/new ended after %ld ms (bound %ld ms)\n", Ms(Clock::now() - sent),
              long(kSetup.count()));
  EXPECT_EQ(bounded.value("error", ""), "acp session/new: the agent did not answer within 1.5 s") << bounded.dump();

  ASSERT_EQ(::kill(*agent, SIGCONT), 0);
  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
  EXPECT_TRUE(st->exited && st->code == 0);
}

// No token works any more and the identity provider takes 3 s for the next
// one: the agent's reader waits for it (the agent's output is not read
// meanwhile) but holds nothing the other turns need. A streaming turn, and
// another conversation's prompt with its cancel right behind it, all sent
// during the wait, end once the token comes: every update arrives, in order,
// with the new token; the cancel reached its turn.
TEST(WedgeTurns, AReaderWaitingForATokenLosesNothingAndHoldsUpNoCancel) {
  constexpr int kChunks = 300;
  constexpr double kRefreshSeconds = 3;
  BridgeEnv env;
  auto child = env.StartServing();
  env.SendPrompt("c0", "warm", "say up");
  ASSERT_FALSE(env.WaitResult("warm").is_null());

  env.secrets().Add("access-late");
  env.stub().Script(json::array({{{"path", "/token"},
                                  {"delay", kRefreshSeconds},
                                  {"body", {{"access_token", "access-late"}, {"expires_in", 3600}}}}})
                        .dump());
  env.WriteSession("access-gone", "refresh-1", "2020-01-01T00:00:00Z");
  const auto sent = Clock::now();
  env.SendPrompt("c1", "streamer", "stream " + std::to_string(kChunks));
  env.SendPrompt("c2", "cancelled", "say started\nslow");
  env.SendInput("c2", Cancel("cancelled"));
  env.SendPrompt("c3", "bystander", "say bystander");

  for (const char* turn : {"streamer", "cancelled", "bystander"}) {
    json r = env.WaitResult(turn, 20s);
    ASSERT_FALSE(r.is_null()) << turn << " never ended; log:\n" << LogOfTurns(env, {turn});
    EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  std::printf("all three turns ended %ld ms after they were sent (the refresh took %.0f s)\n", Ms(Clock::now() - sent),
              kRefreshSeconds);
  EXPECT_EQ(env.WaitResult("cancelled")["payload"]["stop_reason"], "cancelled");
  EXPECT_EQ(env.WaitResult("bystander")["payload"]["answer"], "bystander");

  std::string streamed;
  int updates = 0;
  for (const auto& m : env.TurnMessages("streamer")) {
    EXPECT_EQ(m.authorization, "Bearer access-late") << m.envelope.dump();
    if (m.envelope.value("type", "") != "update") continue;
    ++updates;
    streamed += m.envelope["payload"].value("text", "");
  }
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += "c" + std::to_string(i) + ",";
  EXPECT_EQ(updates, kChunks);
  EXPECT_EQ(streamed, expected) << "updates lost or out of order";
  EXPECT_EQ(env.WaitResult("streamer")["payload"]["answer"], expected);
  EXPECT_EQ(env.stub().Requests("/token").size(), 1u);
  Terminate(*child);
}

// ------------------------------------------------------------------ the bus

// A network path that stops forwarding without closing the connection: the
// bridge notices within a few ping intervals, stops telling the service
// manager it is well, and still ends on SIGTERM.
TEST(WedgeBus, ASilentLinkIsNoticedAndStopsTheWatchdog) {
  constexpr auto kWatchdog = 1000ms;  // pings every half of it while healthy
  BridgeEnv env;
  TcpRelay relay(env.nats().port());
  env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", "nats://127.0.0.1:" + std::to_string(relay.port()));
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  NotifySocket sock;
  ScopedEnv vars;
  vars.Set("NOTIFY_SOCKET", sock.path());
  vars.Set("WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count()));
  vars.Unset("WATCHDOG_PID");
  vars.Set("MIRN_TEST_BUS_PING_MS", "300");
  env.bus();
  auto child = env.Start();
  ASSERT_TRUE(sock.WaitFor("READY=1", 30s)) << "no READY=1; log:\n" << ReadFile(env.logPath());
  int pings = 0;
  EXPECT_FALSE(sock.WaitFor("never", kWatchdog, &pings));
  ASSERT_GE(pings, 1) << "no watchdog pings while healthy";

  env.SendPrompt("c1", "s1", "stream 600 50");
  ASSERT_TRUE(env.WaitCount("s1", "update", 5, 20s));
  relay.Hold();
  const auto held_at = Clock::now();
  std::optional<Clock::time_point> noticed;
  while (!noticed && Clock::now() < held_at + 10s) {
    (void)sock.Next(50ms);  // pings before the loss is noticed are fine
    if (!env.LogWith("nats disconnected").empty()) noticed = Clock::now();
  }
  ASSERT_TRUE(noticed.has_value()) << "no \"nats disconnected\" within 10 s of the link going silent";
  std::printf("silent link noticed after %ld ms\n", Ms(*noticed - held_at));
  EXPECT_EQ(env.LogWith("nats disconnected")[0]["level"], "warn");

  // One interval of slack after the loss was noticed, then silence.
  const auto quiet_from = *noticed + kWatchdog + 250ms;
  int late_pings = 0;
  while (Clock::now() < quiet_from + 3 * kWatchdog) {
    auto msg = sock.Next(std::max(Left(quiet_from + 3 * kWatchdog), 1ms));
    if (msg == "WATCHDOG=1" && Clock::now() > quiet_from) ++late_pings;
  }
  EXPECT_EQ(late_pings, 0) << "the watchdog kept pinging with the bus gone";

  auto st = StopWithin(*child, 12s);
  EXPECT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 12 s of a silent link";
}

TEST(WedgeBus, ARefusedSubscriptionFailsStartUp) {
  BusUsers users;
  users.Write("bridge-pw", "{publish: \">\", subscribe: {allow: \">\", deny: \"mirn.acp.u1.b1.*.input\"}}");
  BridgeEnv env(users.Setup());
  env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", env.nats().URL("bridge", "bridge-pw"));
  NotifySocket sock;
  ScopedEnv vars;
  vars.Set("NOTIFY_SOCKET", sock.path());
  vars.Unset("WATCHDOG_USEC");

  RunResult r = env.Run("serve", {}, 20s);
  ASSERT_FALSE(r.timed_out) << "serve kept running without its input subscription; log:\n" << ReadFile(env.logPath());
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
  EXPECT_NE(CommandFailure(env).find("\"mirn.acp.u1.b1.*.input\""), std::string::npos) << ReadFile(env.logPath());
  EXPECT_TRUE(env.LogWith("mirn-acp ready").empty());
  while (auto msg = sock.Next(0ms)) EXPECT_NE(*msg, "READY=1");
}

// The server stops taking the bridge's password and closes its connection;
// the client gives up. Later the password is valid again: the bridge has
// either exited non-zero (for its service manager to restart it) or serves
// again, never lives on deaf.
TEST(WedgeBus, APasswordChangedOnTheServerNeverLeavesTheBridgeDeaf) {
  BusUsers users;
  users.Write("pw-1");
  BridgeEnv env(users.Setup());
  env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", env.nats().URL("bridge", "pw-1"));
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();
  env.SendPrompt("c1", "p0", "say before");
  ASSERT_FALSE(env.WaitResult("p0").is_null());

  users.Write("pw-2");
  env.nats().Reload();
  ASSERT_TRUE(Eventually([&] { return env.nats().Accepts("bridge", "pw-2"); }, 10s)) << "the reload did not happen";
  ASSERT_TRUE(Eventually([&] { return !env.LogWith("nats connection closed").empty() || child->Wait(0ms); }, 60s))
      << "the bus client never gave up; log:\n"
      << ReadFile(env.logPath());

  users.Write("pw-1");
  env.nats().Reload();
  ASSERT_TRUE(Eventually([&] { return env.nats().Accepts("bridge", "pw-1"); }, 10s)) << "the reload did not happen";

  // Either way within the bound: exited non-zero, or a prompt is served.
  const auto deadline = Clock::now() + 45s;
  std::optional<ExitStatus> exited;
  bool served = false;
  for (int k = 0; !served && !(exited = child->Wait(0ms)) && Clock::now() < deadline; ++k) {
    const std::string turn = "p" + std::to_string(k + 1);
    env.SendPrompt("c1", turn, "say back");
    json result = env.WaitResult(turn, 2s);
    served = !result.is_null() && result["payload"]["answer"] == "back";
  }
  std::printf("after the password was restored: %s\n", served ? "served" : exited ? "exited" : "alive and not serving");
  if (exited) {
    EXPECT_TRUE(exited->exited && exited->code == 1);
    EXPECT_NE(CommandFailure(env).find("nats connection closed"), std::string::npos) << ReadFile(env.logPath());
    return;
  }
  ASSERT_TRUE(served) << "the bridge stayed alive and deaf; log:\n" << ReadFile(env.logPath());
  Terminate(*child);
}

// ------------------------------------------------------------------ the service manager

// A notify socket whose queue nobody reads: a sender that waits for room
// waits for ever, and the bridge must not.
TEST(WedgeService, AnUnreadNotifySocketNeverHoldsTheBridge) {
  BridgeEnv env;
  NotifySocket sock;
  const int queued = sock.Fill();
  ScopedEnv vars;
  vars.Set("NOTIFY_SOCKET", sock.path());
  vars.Set("WATCHDOG_USEC", "20000");
  vars.Unset("WATCHDOG_PID");
  auto child = env.StartServing();
  std::printf("notify socket filled with %d datagrams\n", queued);
  env.SendPrompt("c1", "n1", "say served");
  json result = env.WaitResult("n1", 15s);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["payload"]["answer"], "served");
  auto st = StopWithin(*child, 10s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the bridge within 10 s";
  EXPECT_TRUE(st->exited && st->code == 0);
}

}  // namespace
}  // namespace mirn::testsupport
