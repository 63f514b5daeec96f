// Faults around the real mirn-acp binary: an agent that misbehaves or keeps
// crashing, a bus that goes away mid-turn, an identity provider that is down,
// another process rewriting the session file, SIGKILL of the bridge; and the
// security properties: no shell between the bridge and the agent, file modes
// under a permissive umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/usersession/config.hpp"
#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/proc_watch.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/tcp_relay.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What /proc says about a running process.
struct ProcStats {
  double cpu_seconds = 0;  // user + system
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

ProcStats Stats(pid_t pid) {
  const ProcStatus status = ReadProcStatus(pid);
  return {double(CpuTicks(pid)) / double(sysconf(_SC_CLK_TCK)), status.rss_kib, status.threads, OpenFds(pid)};
}

std::vector<json> JSONLines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// ------------------------------------------------------------------ agent output

TEST(Faults, MisbehavingAgentOutputNeverStopsTheBridge) {
  BridgeEnv env;
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();
  struct Case {
    std::string name;
    std::string script;
    std::string want_answer;  // "" with want_error: a failure result
    std::string want_error_prefix;
  } cases[] = {
      {"non-JSON line", "junk\nsay ok", "ok", ""},
      {"invalid UTF-8", "badutf8\nsay ok", "bad:\xEF\xBF\xBD\xEF\xBF\xBD!ok", ""},
      {"10 MiB line", "huge 10\nsay ok", "ok", ""},
      {"unknown methods", "unknown\nsay ok", "ok", ""},
      {"answers to ids never sent", "stray\nsay ok", "ok", ""},
      {"crash mid-turn", "say partial\ncrash", "", "acp prompt: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string turn = "t" + std::to_string(n++);
    env.SendPrompt("c" + std::to_string(n), turn, c.script);
    json result = env.WaitResult(turn, 30s);
    ASSERT_FALSE(result.is_null()) << "no result; log:\n" << ReadFile(env.logPath());
    if (c.want_error_prefix.empty()) {
      EXPECT_FALSE(result.contains("error")) << result.dump();
      EXPECT_EQ(result["payload"]["answer"], c.want_answer) << result.dump();
    } else {
      EXPECT_TRUE(result.value("error", "").starts_with(c.want_error_prefix)) << result.dump();
      ASSERT_TRUE(env.WaitLog("acp: agent reconnected", 1, 20s));
    }
  }
  // Still serving, with the same process.
  env.SendPrompt("c-last", "last", "say still here");
  json last = env.WaitResult("last");
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["payload"]["answer"], "still here");
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the bridge ended";
  Terminate(*child);
}

// The dropped line is logged at debug, which the log file holds only when
// MIRN_ACP_LOG_LEVEL asks for it.
TEST(Faults, DroppedAgentLinesAreLoggedAtDebugOnlyWhenAsked) {
  const std::string dropped = "acp: dropped a line from the agent that is not a JSON object";
  for (const std::string level : {"", "debug"}) {
    SCOPED_TRACE("MIRN_ACP_LOG_LEVEL=" + level);
    ScopedEnv vars;
    if (level.empty()) {
      vars.Unset("MIRN_ACP_LOG_LEVEL");
    } else {
      vars.Set("MIRN_ACP_LOG_LEVEL", level);
    }
    BridgeEnv env;
    env.WriteConfig(BridgeEnv::RoughAgentYaml());
    auto child = env.StartServing();
    env.SendPrompt("c1", "j1", "junk\nsay ok");
    ASSERT_FALSE(env.WaitResult("j1").is_null());
    auto lines = env.LogWith(dropped);
    ASSERT_EQ(lines.size(), level.empty() ? 0u : 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0]["level"], "debug");
    }
    EXPECT_FALSE(env.LogWith("mirn-acp ready").empty());
    Terminate(*child);
  }
}

TEST(Faults, CrashLoopingAgentIsRedialledEveryTwoSecondsWithoutSpinning) {
  BridgeEnv env;
  const std::string starts = env.dir() + "/agent-starts.jsonl";
  env.WriteConfig(
      BridgeEnv::RoughAgentYaml({"ROUGH_AGENT_LOG=" + starts, "ROUGH_AGENT_ONCE=" + env.dir() + "/started-once"}));
  auto child = env.StartServing();
  env.SendPrompt("c1", "k1", "crash");
  ASSERT_FALSE(env.WaitResult("k1").is_null());
  // Figures are taken just after a failed redial, while the bridge sleeps
  // (during a dial it briefly holds the child's pipes and a reader thread).
  auto after_failed_redial = [&](size_t n) {
    EXPECT_TRUE(env.WaitLog("acp: redial failed; retrying", n, 15s));
    return Stats(child->pid());
  };
  ProcStats before = after_failed_redial(1);
  std::this_thread::sleep_for(8s);
  ProcStats after = after_failed_redial(env.LogWith("acp: redial failed; retrying").size() + 1);

  auto lines = JSONLines(starts);
  // The first start served; each later one is a redial (at least two gaps).
  ASSERT_GE(lines.size(), 4u) << "the agent was not redialled";
  std::vector<double> gaps;
  for (size_t i = 2; i < lines.size(); ++i)
    gaps.push_back(lines[i]["t"].get<double>() - lines[i - 1]["t"].get<double>());
  // Under a sanitizer every start of the bridge's side is slower: the gaps
  // may only grow, so their upper bound is generous there.
  const double max_gap = kUnderSanitizer ? 20.0 : 6.0;
  for (double g : gaps) {
    EXPECT_GE(g, 1.8) << "redials closer than the 2 s delay";
    EXPECT_LE(g, max_gap) << "redials further apart than expected";
  }
  double cpu = after.cpu_seconds - before.cpu_seconds;
  std::cout << "crash loop: " << lines.size() << " agent starts, gaps";
  for (double g : gaps) std::cout << " " << g;
  std::cout << " s; bridge CPU " << cpu << " s; RSS " << before.rss_kib << " -> " << after.rss_kib << " KiB; threads "
            << before.threads << " -> " << after.threads << "; fds " << before.fds << " -> " << after.fds << "\n";
  // A sanitizer's own bookkeeping costs CPU on every allocation and keeps
  // freed memory aside: the figures are printed above, and bound only in a
  // plain build.
  if (!kUnderSanitizer) {
    EXPECT_LT(cpu, 0.5) << "the bridge spins while it waits to redial";
    EXPECT_LT(after.rss_kib - before.rss_kib, 4096) << "memory grows across redials";
  }
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_FALSE(child->Wait(0ms).has_value()) << "the bridge ended";
  Terminate(*child);
}

// ------------------------------------------------------------------ bus

TEST(Faults, BusDownMidStreamingTurnStillDeliversTheResult) {
  BridgeEnv env;
  // The bridge reaches nats-server through a relay that the test cuts: the
  // bridge loses the bus while the platform's own subscription stays, so
  // every update the bridge kept during the outage can be counted.
  TcpRelay relay(env.nats().port());
  env.WriteSession("access-0", "refresh-0", "0001-01-01T00:00:00Z", "nats://127.0.0.1:" + std::to_string(relay.port()));
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();
  // 100 chunks, 100 ms apart; the bus goes away once ten have arrived.
  env.SendPrompt("c1", "s1", "stream 100 100");
  ASSERT_TRUE(env.WaitCount("s1", "update", 10, 20s));
  relay.Cut();
  ASSERT_TRUE(env.WaitLog("nats disconnected", 1, 10s));
  std::this_thread::sleep_for(5s);  // the length of the outage
  relay.Resume();
  json result = env.WaitResult("s1", 30s);
  ASSERT_FALSE(result.is_null()) << "the result was lost; log:\n" << ReadFile(env.logPath());
  std::string want;
  for (int i = 0; i < 100; ++i) want += "c" + std::to_string(i) + ",";
  EXPECT_EQ(result["payload"]["answer"], want);
  // The chunks that reached the platform, in order: only the one in flight
  // when the connection dropped may be missing; everything published while
  // the bus was away was kept and sent on reconnect.
  std::vector<int> chunks;
  for (const auto& m : env.TurnMessages("s1")) {
    if (m.envelope["type"] == "update")
      chunks.push_back(std::stoi(m.envelope["payload"]["text"].get<std::string>().substr(1)));
  }
  std::cout << "bus down 5 s mid-turn: result delivered; " << chunks.size()
            << " of 100 chunk updates reached the subscriber\n";
  EXPECT_TRUE(std::is_sorted(chunks.begin(), chunks.end()) &&
              std::adjacent_find(chunks.begin(), chunks.end()) == chunks.end())
      << testing::PrintToString(chunks);
  EXPECT_GE(chunks.size(), 99u) << "updates published while the bus was down were lost: "
                                << testing::PrintToString(chunks);
  EXPECT_TRUE(env.WaitLog("nats reconnected"));
  Terminate(*child);
}

// ------------------------------------------------------------------ identity provider and session file

// The wait a "token refresh failed" line names: "2s", or "400ms" when the
// backoff is shortened.
std::chrono::milliseconds AttemptIn(const std::string& text) {
  const int n = std::stoi(text);
  return text.ends_with("ms") ? std::chrono::milliseconds(n) : std::chrono::seconds(n);
}

TEST(Faults, IdentityProviderDownFailsPublishesThenRecoversWithoutRestart) {
  ScopedEnv vars;
  vars.Set("MIRN_TEST_TOKEN_BACKOFF_MS", "200");
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  // The token endpoint answers 503 from the start until the script runs
  // out: the session's token has expired, so no publish has a token.
  env.stub().Script(R"([{"path":"/token","status":503,"body":"down","repeat":1000}])");
  auto child = env.StartServing();
  env.SendPrompt("c1", "d1", "say one");
  ASSERT_TRUE(env.WaitLog("publish result failed", 1, 30s)) << ReadFile(env.logPath());
  auto failed = env.LogWith("publish result failed")[0];
  EXPECT_TRUE(failed.value("error", "").starts_with("acquire bearer: ")) << failed.dump();
  // Updates may have gone with the last token while it was unexpired; the result could not.
  EXPECT_TRUE(env.WaitType("d1", "result", 0ms).is_null());

  env.stub().Reset();
  env.stub().Configure(R"({"expires_in":5})");
  // After a failed refresh the next waits a while; then the provider is asked again.
  auto fails = env.LogWith("token refresh failed");
  ASSERT_FALSE(fails.empty());
  std::this_thread::sleep_for(AttemptIn(fails.back().value("next_attempt_in", "0s")) + 200ms);
  env.SendPrompt("c1", "d2", "say two");
  json result = env.WaitResult("d2", 30s);
  ASSERT_FALSE(result.is_null()) << ReadFile(env.logPath());
  EXPECT_EQ(result["payload"]["answer"], "two");
  EXPECT_FALSE(child->Wait(0ms).has_value());
  Terminate(*child);
}

TEST(Faults, SessionFileReplacedInALoopStaysWholeAndTheBridgeUsesAWrittenToken) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();
  auto base = usersession::LoadFrom(env.sessionPath());
  ASSERT_TRUE(base.has_value());

  // Another process's writes: every one has an expired token, so the bridge
  // refreshes (and writes) on each use.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::mutex mu;
  std::set<std::string> refresh_written = {"refresh-0"};  // guarded by mu
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      usersession::Config c = *base;
      c.AccessToken = "access-w" + std::to_string(i);
      c.RefreshToken = "refresh-w" + std::to_string(i);
      env.secrets().Add(c.AccessToken);
      env.secrets().Add(c.RefreshToken);
      c.Expiry = base::Timestamp{1, 0, 0};
      {
        std::lock_guard<std::mutex> lock(mu);
        refresh_written.insert(c.RefreshToken);
      }
      if (!usersession::SaveTo(env.sessionPath(), c)) ADD_FAILURE() << "writer failed";
      ++written;
      std::this_thread::sleep_for(2ms);
    }
  });
  int bad = 0, reads = 0;
  std::thread checker([&] {
    while (!stop) {
      struct stat st {};
      std::string text = ReadFile(env.sessionPath());
      if (stat(env.sessionPath().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) ++bad;
      if (json::parse(text, nullptr, false).is_discarded()) ++bad;
      ++reads;
    }
  });
  std::string missing;
  for (int i = 0; i < 20 && missing.empty(); ++i) {
    std::string turn = "w" + std::to_string(i);
    env.SendPrompt("c" + std::to_string(i % 4), turn, "say w");
    if (env.WaitResult(turn, 30s).is_null()) missing = turn;
  }
  stop = true;
  writer.join();
  checker.join();
  ASSERT_EQ(missing, "") << "no result for this turn\n" << ReadFile(env.logPath());
  EXPECT_EQ(bad, 0) << "of " << reads << " reads, some saw a partial file or a wrong mode";
  // Every published token is one the token endpoint issued ("access-N"):
  // never the expired ones the writers put into the file.
  for (const auto& m : env.Results()) {
    EXPECT_TRUE(std::regex_match(m.authorization, std::regex("Bearer access-[0-9]+"))) << m.authorization;
  }
  // The bridge refreshes only when the file it just read holds an expired
  // token, and those are the test's: so every refresh must carry a refresh
  // token this test wrote into the file, never one remembered from an
  // earlier refresh of the bridge's own ("refresh-N").
  auto refreshes = env.stub().Requests("/token");
  EXPECT_FALSE(refreshes.empty());
  for (const auto& r : refreshes) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("(?:^|&)refresh_token=([^&]*)"))) << r.body;
    EXPECT_TRUE(refresh_written.contains(m[1].str()))
        << "refreshed with " << m[1].str() << ", which the session file never held when it was due";
  }
  std::cout << "session file rewritten " << written << " times, read " << reads << " times, " << refreshes.size()
            << " refreshes\n";
  EXPECT_FALSE(child->Wait(0ms).has_value());
  Terminate(*child);
}

// ------------------------------------------------------------------ SIGKILL

TEST(Faults, SigkilledBridgeLeavesNoLockAndNoTemporaryFile) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  // What a writer killed between create and rename leaves behind: an old
  // leftover is swept at start, a young one may still be in use and stays.
  const std::string stale = env.dir() + "/config.json.tmp-111", young = env.dir() + "/config.json.tmp-222";
  WriteFile(stale, "{");
  WriteFile(young, "{");
  timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
  using Clock = std::chrono::steady_clock;
  Clock::duration clean_start{};
  {
    auto start = Clock::now();
    auto first = env.StartServing();
    clean_start = Clock::now() - start;  // no lock file before this one
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(young));
    first->Signal(SIGKILL);
    first->Wait(10s);
  }
  std::filesystem::remove(young);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The previous run was killed holding the lock: this one must take it
    // and get ready at once, as fast as a start with no lock file at all,
    // not after waiting for a stale lock (the bound is generous: a start
    // under load varies by a second or two).
    const size_t ready_before = env.LogWith("mirn-acp ready").size();
    auto start = Clock::now();
    auto child = env.Start();
    ASSERT_TRUE(env.WaitLog("mirn-acp ready", ready_before + 1, 15s)) << child->Stderr();
    auto ready_after = Clock::now() - start;
    EXPECT_LT(ready_after, 2 * clean_start + 2s)
        << "a start after a killed bridge took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ready_after).count() << " ms, a clean one "
        << std::chrono::duration_cast<std::chrono::milliseconds>(clean_start).count() << " ms";
    EXPECT_EQ(ReadFile(env.dir() + "/var/mirn-acp-" + BridgeEnv::kProfile + ".lock"),
              std::to_string(child->pid()) + "\n");
    // Kill it while a turn refreshes the token and streams: at once, after
    // its first update, and half way through.
    const std::string turn = "x" + std::to_string(round);
    env.SendPrompt("c1", turn, "stream 50 10");
    if (round > 0) {
      EXPECT_TRUE(env.WaitCount(turn, "update", round == 1 ? 1 : 25, 20s));
    }
    child->Signal(SIGKILL);
    ASSERT_TRUE(child->Wait(10s).has_value());
    std::cout << "serve ready " << std::chrono::duration_cast<std::chrono::milliseconds>(ready_after).count()
              << " ms after start (round " << round << ")\n";
    std::vector<std::string> stray;
    for (const auto& e : std::filesystem::directory_iterator(env.dir())) {
      std::string name = e.path().filename();
      // config.json.lock: the lock that refreshes of all the user's bridges share; it stays.
      if (name != "config.json" && name != "config.json.lock" && name != "mirn-acp.yaml" && name != "logs" &&
          name != "var" && name != "work") {
        stray.push_back(name);
      }
    }
    EXPECT_TRUE(stray.empty()) << "left behind: " << testing::PrintToString(stray);
    EXPECT_TRUE(usersession::LoadFrom(env.sessionPath()).has_value());
  }
}

// ------------------------------------------------------------------ security

TEST(Security, ProfileArgumentsReachTheAgentLiterally) {
  BridgeEnv env;
  const std::string starts = env.dir() + "/agent-starts.jsonl";
  const std::string marker = env.dir() + "/pwned";
  std::vector<std::string> tricky = {"$(touch " + marker + ")",
                                     "`touch " + marker + "`",
                                     "a;touch " + marker,
                                     "'quoted' \"double\"",
                                     "$HOME",
                                     "*",
                                     "a|b>c",
                                     "&&"};
  std::string extra;
  for (const auto& a : tricky) extra += ", " + json(a).dump();
  env.WriteConfig(BridgeEnv::RoughAgentYaml({"ROUGH_AGENT_LOG=" + starts}, extra));
  auto child = env.StartServing();
  auto lines = JSONLines(starts);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["argv"].get<std::vector<std::string>>(), tricky);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran the arguments";
  Terminate(*child);
}

TEST(Security, FileModesHoldUnderAPermissiveUmask) {
  BridgeEnv env;
  env.WriteSession("access-old", "refresh-0", "2020-01-01T00:00:00Z");  // refreshed: the bridge rewrites it
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  std::filesystem::remove_all(env.dir() + "/logs");
  std::filesystem::remove_all(env.dir() + "/var");
  mode_t old = umask(0);
  auto child = env.StartServing();
  umask(old);
  env.SendPrompt("c1", "m1", "say hi");
  ASSERT_FALSE(env.WaitResult("m1").is_null());
  struct Case {
    std::string path;
    mode_t want;
  } cases[] = {
      {env.sessionPath(), 0600},
      {env.logPath(), 0640},
      {env.dir() + "/var/mirn-acp-" + BridgeEnv::kProfile + ".lock", 0600},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.path;
  }
  Terminate(*child);
}

}  // namespace
}  // namespace mirn::testsupport
