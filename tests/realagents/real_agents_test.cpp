// The bridge against ACP agents that people install from npm (pinned in
// package.json beside this file, installed by scripts/setup.sh), each pointed
// at a model stand-in on loopback through its own base-URL setting. For each
// agent, through `serve`, a real nats-server and the platform side of the
// bus: the handshake, sign-in and session/new; a refused model call ends the
// turn with the agent's message; a turn waiting on a silent model is
// cancelled from the bus; SIGTERM leaves no process of the agent behind; no
// key reaches the log or the standard streams.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/model_standin.hpp"
#include "tests/support/proc_watch.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kModules = std::string(MIRN_TEST_SOURCE_DIR) + "/tests/realagents/node_modules";

// What one agent needs: a home directory of its own with its settings, and
// the profile lines that start it against the stand-in.
struct AgentSetup {
  std::string home;   // the agent's HOME, made fresh for the test
  std::string model;  // the stand-in's base URL
  std::string key;    // the API key the agent is given
};

struct RealAgent {
  std::string name;
  std::string auth_method;  // the method the bridge signs in with ("" for none)
  // Writes the agent's settings under setup.home and returns its profile lines.
  std::function<std::string(const AgentSetup&)> profile;
};

// Test names and failure messages show the agent's name.
void PrintTo(const RealAgent& a, std::ostream* os) { *os << a.name; }

void MkdirAll(const std::string& dir) {
  std::string at;
  std::istringstream parts(dir);
  for (std::string part; std::getline(parts, part, '/');) {
    at += "/" + part;
    if (!part.empty()) ::mkdir(at.c_str(), 0755);
  }
}

std::string EnvList(const std::vector<std::string>& entries) {
  std::string out = "    env:\n";
  for (const auto& e : entries) out += "      - '" + e + "'\n";
  return out;
}

// codex-acp: its built-in OpenAI provider (which wants a sign-in before
// session/new) with the stand-in as its base URL, the key in OPENAI_API_KEY.
// `auth_method` empty: the bridge's automatic choice (codex-acp offers one
// method per key variable).
std::string CodexProfile(const AgentSetup& s, const std::string& auth_method) {
  MkdirAll(s.home + "/.codex");
  WriteFile(s.home + "/.codex/config.toml", "model = \"gpt-5\"\nopenai_base_url = \"" + s.model + "/v1\"\n");
  std::string y = "    command: " + kModules + "/.bin/codex-acp\n";
  y += EnvList({"HOME=" + s.home, "CODEX_HOME=" + s.home + "/.codex", "OPENAI_API_KEY=" + s.key});
  if (!auth_method.empty()) y += "    auth_method: " + auth_method + "\n";
  return y;
}

const RealAgent kAgents[] = {
    {"codex_acp", "openai-api-key", [](const AgentSetup& s) { return CodexProfile(s, "openai-api-key"); }},
    {"codex_acp_automatic_sign_in", "openai-api-key", [](const AgentSetup& s) { return CodexProfile(s, ""); }},
    // gemini-cli: the Gemini API at GOOGLE_GEMINI_BASE_URL, the key in
    // GEMINI_API_KEY; its gemini-api-key method says no variable, so the
    // profile names it.
    {"gemini_cli", "gemini-api-key",
     [](const AgentSetup& s) {
       MkdirAll(s.home + "/.gemini");
       MkdirAll(s.home + "/tmp");
       WriteFile(s.home + "/.gemini/settings.json",
                 R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
                 R"("telemetry":{"enabled":false},"privacy":{"usageStatisticsEnabled":false}})");
       std::string y = "    command: " + kModules + "/.bin/gemini\n    args: [--acp]\n";
       y += EnvList({"HOME=" + s.home, "TMPDIR=" + s.home + "/tmp", "GEMINI_API_KEY=" + s.key,
                     "GOOGLE_GEMINI_BASE_URL=" + s.model});
       return y + "    auth_method: gemini-api-key\n";
     }},
    // opencode: an OpenAI-compatible provider whose baseURL is the stand-in,
    // its key read from STANDIN_API_KEY; no sign-in.
    {"opencode", "",
     [](const AgentSetup& s) {
       MkdirAll(s.home + "/.config/opencode");
       WriteFile(s.home + "/.config/opencode/opencode.json",
                 R"({"model":"standin/m1","autoupdate":false,"share":"disabled","provider":{"standin":{)"
                 R"("npm":"@ai-sdk/openai-compatible","name":"stand-in","options":{"baseURL":")" +
                     s.model + R"(/v1","apiKey":"{env:STANDIN_API_KEY}"},"models":{"m1":{"name":"m1"}}}}})");
       std::string y = "    command: " + kModules + "/.bin/opencode\n    args: [acp]\n";
       y += EnvList({"HOME=" + s.home, "STANDIN_API_KEY=" + s.key, "OPENCODE_DISABLE_MODELS_FETCH=1",
                     "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_LSP_DOWNLOAD=1"});
       return y;
     }},
};

// Every process below `root` ("<pid> (<name>)" by pid), by walking the
// parent links in /proc.
std::map<pid_t, std::string> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& p : AllProcesses()) {
    parent[p.pid] = p.ppid;
    name[p.pid] = std::to_string(p.pid) + " (" + p.name + ")";
  }
  std::map<pid_t, std::string> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [pid, pp] : parent) {
      if (pp == p && !out.count(pid)) {
        out[pid] = name[pid];
        todo.push_back(pid);
      }
    }
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RealAgentTest : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentTest, HandshakeRefusedModelCancelAndShutdown) {
  const RealAgent& agent = GetParam();
  if (::access((kModules + "/.bin").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the real agents are not installed; run ./scripts/setup.sh";
  }
  ModelStandIn model;
  // These agents start Node programs of many megabytes: on a busy machine the
  // first start outlasts the bridge's 10 s handshake limit, which is not what
  // this test is about.
  ScopedEnv vars;
  vars.Set("MIRN_TEST_HANDSHAKE_MS", "120000");
  BridgeEnv env;
  AgentSetup setup{env.dir() + "/agent-home", model.BaseURL(), "sk-standin-" + agent.name + "-91c4e07d"};
  MkdirAll(setup.home);
  env.secrets().Add(setup.key);
  env.WriteConfig(agent.profile(setup));

  // Start-up: handshake and sign-in (some agents take a while to start).
  env.bus();
  auto start = Clock::now();
  auto child = env.Start();
  ASSERT_TRUE(child);
  ASSERT_TRUE(env.WaitLog("mirn-acp ready", 1, 180s)) << "log:\n"
                                                      << ReadFile(env.logPath()) << "\nstderr:\n"
                                                      << child->Stderr();
  std::cout << "[ figures  ] " << agent.name << ": ready after " << Seconds(Clock::now() - start) << " s\n";
  auto signed_in = env.LogWith("acp: signed in");
  if (agent.auth_method.empty()) {
    EXPECT_TRUE(signed_in.empty());
  } else {
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_EQ(signed_in[0]["auth_method"], agent.auth_method);
  }

  // A model call refused with 401: session/new worked, and the turn ends
  // with an error result that carries the agent's message.
  start = Clock::now();
  env.SendPrompt("c1", "refused", "Say hello.");
  json refused = env.WaitResult("refused", 180s);
  ASSERT_FALSE(refused.is_null()) << "no result; log:\n" << ReadFile(env.logPath());
  std::string error = refused.value("error", "");
  std::cout << "[ figures  ] " << agent.name << ": refused model call answered after " << Seconds(Clock::now() - start)
            << " s (" << error << ")\n";
  EXPECT_FALSE(refused.contains("payload")) << refused.dump();
  EXPECT_TRUE(error.starts_with("acp prompt: ")) << error;
  EXPECT_NE(error.find(ModelStandIn::kRefusal), std::string::npos) << error;
  EXPECT_FALSE(model.Requests().empty());

  // A model that never answers: the turn waits on it until a cancel from
  // the bus ends it.
  model.SetMode(ModelStandIn::Mode::kSilent);
  env.SendPrompt("c2", "silent", "Say hello.");
  ASSERT_TRUE(model.WaitSilentRequests(1, 120s)) << "the agent never called the model";
  start = Clock::now();
  env.SendInput("c2", {{"message_id", "cancel-1"}, {"turn_id", "silent"}, {"type", "cancel"}});
  json cancelled = env.WaitResult("silent", 30s);
  ASSERT_FALSE(cancelled.is_null()) << "the cancel did not end the turn";
  std::cout << "[ figures  ] " << agent.name << ": cancel to result " << Seconds(Clock::now() - start) << " s ("
            << cancelled.dump() << ")\n";

  // SIGTERM: serve ends and takes every process of the agent with it.
  auto processes = Descendants(child->pid());
  EXPECT_FALSE(processes.empty());
  child->Signal(SIGTERM);
  auto st = child->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "serve did not stop after SIGTERM";
  EXPECT_TRUE(st->exited && st->code == 0);
  auto deadline = Clock::now() + 5s;
  std::map<pid_t, std::string> left = processes;
  while (!left.empty() && Clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();) it = Running(it->first) ? std::next(it) : left.erase(it);
    if (!left.empty()) std::this_thread::sleep_for(50ms);
  }
  for (const auto& [pid, name] : left) {
    ADD_FAILURE() << "left running after SIGTERM: " << pid << " " << name;
    ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Npm, RealAgentTest, ::testing::ValuesIn(kAgents),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::testsupport
