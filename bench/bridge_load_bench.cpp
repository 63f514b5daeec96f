// Load and soak of the real mirn-acp binary against a real nats-server, the
// identity-provider/backend stand-in and the SDK-built test agent. Prints
// figures; asserts nothing about speed.
//
//   bridge_load_bench load [TURNS]      TURNS (1000) concurrent turns on as many
//                                       conversations: wall time, the bridge's
//                                       peak RSS, wrong or missing answers
//   bridge_load_bench soak [SECONDS]    continuous turns for SECONDS (600): the
//                                       bridge's RSS, threads and descriptors at
//                                       start, middle and end
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bridge_env.hpp"

using namespace mirn::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct ProcStats {
  long rss_kib = 0, hwm_kib = 0, threads = 0, fds = 0;
};

ProcStats Stats(pid_t pid) {
  ProcStats s;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwm_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
  }
  std::string cmd = "ls /proc/" + std::to_string(pid) + "/fd | wc -l";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (fscanf(p, "%ld", &s.fds) != 1) s.fds = -1;
    pclose(p);
  }
  return s;
}

void Print(const char* when, const ProcStats& s) {
  std::printf("%-6s RSS %6ld KiB  peak %6ld KiB  threads %3ld  fds %3ld\n", when, s.rss_kib, s.hwm_kib, s.threads,
              s.fds);
}

int Load(int turns) {
  BridgeEnv env;
  auto child = env.StartServing();
  Print("idle", Stats(child->pid()));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < turns; ++i) {
    env.SendPrompt("c" + std::to_string(i), "t" + std::to_string(i), "say answer-" + std::to_string(i));
  }
  int wrong = 0, missing = 0;
  for (int i = 0; i < turns; ++i) {
    json r = env.WaitResult("t" + std::to_string(i), 120s);
    if (r.is_null()) {
      ++missing;
      continue;
    }
    if (r["payload"]["answer"] != "answer-" + std::to_string(i)) ++wrong;
    for (const auto& m : env.TurnMessages("t" + std::to_string(i))) {
      if (m.subject != "mirn.acp.u1.b1.c" + std::to_string(i) + ".result") ++wrong;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ProcStats end = Stats(child->pid());
  Print("end", end);
  std::printf(
      "load: %d concurrent turns on %d conversations in %.2f s (%.0f turns/s); bridge peak RSS %ld KiB; "
      "%d wrong, %d missing\n",
      turns, turns, secs, turns / secs, end.hwm_kib, wrong, missing);
  child->Signal(SIGTERM);
  child->Wait(30s);
  return wrong + missing == 0 ? 0 : 1;
}

int Soak(int seconds) {
  BridgeEnv env;
  auto child = env.StartServing();
  const int in_flight = 8;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(seconds);
  bool middle_done = false;
  long turns = 0, failed = 0;
  // Warm up before the first figure: the agent's session set-up and the
  // allocator's first growth are not leaks.
  // Each conversation keeps its agent session, as the platform does: the
  // first turn opens it, every later one resumes it.
  std::vector<std::string> sessions(in_flight);
  for (int i = 0; i < in_flight; ++i) env.SendPrompt("c" + std::to_string(i), "w" + std::to_string(i), "stream 20");
  for (int i = 0; i < in_flight; ++i) {
    env.WaitResult("w" + std::to_string(i), 60s);
    json started = env.WaitType("w" + std::to_string(i), "session_started", 5s);
    if (!started.is_null()) sessions[i] = started["payload"]["acp_session_id"];
  }
  ProcStats first = Stats(child->pid());
  Print("start", first);
  while (std::chrono::steady_clock::now() < until) {
    long batch = turns;
    for (int i = 0; i < in_flight; ++i) {
      json extra = json::object();
      if (!sessions[i].empty()) extra["acp_session_id"] = sessions[i];
      env.SendPrompt("c" + std::to_string(i), "s" + std::to_string(batch + i), "stream 20", extra);
    }
    for (int i = 0; i < in_flight; ++i) {
      json r = env.WaitResult("s" + std::to_string(batch + i), 60s);
      if (r.is_null() || r.contains("error")) ++failed;
      ++turns;
    }
    if (!middle_done && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds) / 2) {
      Print("middle", Stats(child->pid()));
      middle_done = true;
    }
    env.ForgetResults();  // the recorder would otherwise grow for the whole soak
  }
  ProcStats last = Stats(child->pid());
  Print("end", last);
  std::printf("soak: %d s, %ld turns (%ld failed); RSS %ld -> %ld KiB, threads %ld -> %ld, fds %ld -> %ld\n", seconds,
              turns, failed, first.rss_kib, last.rss_kib, first.threads, last.threads, first.fds, last.fds);
  child->Signal(SIGTERM);
  child->Wait(30s);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("MIRN_ACP_BIN", MIRN_ACP_BIN_PATH, 0);
  std::string mode = argc > 1 ? argv[1] : "load";
  if (mode == "load") return Load(argc > 2 ? std::atoi(argv[2]) : 1000);
  if (mode == "soak") return Soak(argc > 2 ? std::atoi(argv[2]) : 600);
  std::fprintf(stderr, "usage: bridge_load_bench load [TURNS] | soak [SECONDS]\n");
  return 2;
}
