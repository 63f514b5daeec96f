// Memory of the real mirn-acp binary when the bus hands it hostile JSON:
// one 12 MB prompt whose payload nests arrays six million levels deep, and
// twenty 1 MiB ones of the same kind at once. Each case runs against a
// fresh bridge (nats-server with max_payload 16 MB, the identity-provider
// stand-in, the SDK-built test agent) and prints the bridge's RSS before,
// its peak (VmHWM) and its RSS after the messages were handled (a normal
// turn has been answered since); then the same for five 20 MiB lines from
// the agent (tests/agent/rough_agent.py) in one turn. Asserts nothing.
//
//   bridge_hostile_json_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/bridge_env.hpp"

using namespace mirn::testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Mem {
  long rss_kib = 0, hwm_kib = 0;
};

Mem Read(pid_t pid) {
  Mem m;
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.hwm_kib = std::stol(line.substr(6));
  }
  return m;
}

// A prompt envelope of about `bytes` bytes whose payload holds one member
// nested as deep as the size allows.
std::string DeepPrompt(const std::string& turn, size_t bytes) {
  const size_t depth = bytes / 2;
  return R"({"message_id":"m-)" + turn + R"(","turn_id":")" + turn +
         R"(","type":"prompt","payload":{"question":"q","x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}}";
}

void Run(const char* name, int messages, size_t bytes) {
  TempDir conf;
  WriteFile(conf / "nats.conf", "max_payload: 16777216\n");
  BridgeEnv env(BusSetup{{"-c", conf / "nats.conf"}, "", ""});
  auto child = env.StartServing();
  if (!child) return;
  // One ordinary turn first, so that the idle figure includes the agent's start.
  env.SendPrompt("warm", "w0", "say warm");
  if (env.WaitResult("w0", 30s).is_null()) {
    std::printf("%s: the warm-up turn got no result\n", name);
    return;
  }
  const Mem before = Read(child->pid());
  const std::string subject_prefix = std::string("mirn.acp.") + BridgeEnv::kUser + "." + BridgeEnv::kBridge + ".";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    const std::string turn = "deep" + std::to_string(i);
    auto st =
        env.bus().PublishCore(mirn::base::Context::Background(), subject_prefix + "c" + std::to_string(i) + ".input",
                              DeepPrompt(turn, bytes), nullptr);
    if (!st) std::printf("%s: publish failed: %s\n", name, st.error().message().c_str());
  }
  // Every deep prompt ends its turn (a failure result) or is dropped with a warn line.
  for (int i = 0; i < messages; ++i) {
    const std::string turn = "deep" + std::to_string(i);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && env.TurnMessages(turn).empty() &&
           env.LogWith("unmarshal envelope failed; dropping").size() < size_t(messages)) {
      std::this_thread::sleep_for(20ms);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  env.SendPrompt("after", "a0", "say after");
  const bool answered = !env.WaitResult("a0", 60s).is_null();
  const Mem after = Read(child->pid());
  std::printf(
      "%-28s %2d x %5.1f MiB: handled in %.2f s; bridge RSS before %7ld KiB, peak %7ld KiB, after %7ld KiB; "
      "later turn %s\n",
      name, messages, double(bytes) / (1 << 20), secs, before.rss_kib, after.hwm_kib, after.rss_kib,
      answered ? "answered" : "NOT answered");
  Terminate(*child);
}

// The same figures for lines from the agent: one turn whose agent writes
// `lines` lines of `mib` MiB each (notifications of a method the bridge
// does not know) before its answer.
void RunAgentLines(const char* name, int lines, int mib) {
  BridgeEnv env;
  env.WriteConfig(BridgeEnv::RoughAgentYaml());
  auto child = env.StartServing();
  if (!child) return;
  env.SendPrompt("warm", "w0", "say warm");
  if (env.WaitResult("w0", 30s).is_null()) {
    std::printf("%s: the warm-up turn got no result\n", name);
    return;
  }
  const Mem before = Read(child->pid());
  std::string script;
  for (int i = 0; i < lines; ++i) script += "huge " + std::to_string(mib) + "\n";
  const auto start = std::chrono::steady_clock::now();
  env.SendPrompt("c1", "h0", script + "say done");
  const bool ended = !env.WaitResult("h0", 120s).is_null();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  env.SendPrompt("after", "a0", "say after");
  const bool answered = !env.WaitResult("a0", 60s).is_null();
  const Mem after = Read(child->pid());
  std::printf(
      "%-28s %2d x %5d MiB: turn %s in %.2f s; bridge RSS before %7ld KiB, peak %7ld KiB, after %7ld KiB; "
      "later turn %s\n",
      name, lines, mib, ended ? "ended" : "NOT ended", secs, before.rss_kib, after.hwm_kib, after.rss_kib,
      answered ? "answered" : "NOT answered");
  Terminate(*child);
}

}  // namespace

int main() {
  setenv("MIRN_ACP_BIN", MIRN_ACP_BIN_PATH, 0);
  Run("one 12 MB deep prompt", 1, 12u << 20);
  Run("twenty 1 MiB deep prompts", 20, 1u << 20);
  RunAgentLines("five 20 MiB agent lines", 5, 20);
  return 0;
}
