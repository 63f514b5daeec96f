#include "tests/realagents/agents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "tests/support/env.hpp"

namespace mirn::testsupport {
namespace {

using nlohmann::json;

// The plan of the turn, for the agents whose model can send one: each step
// with its status.
const std::pair<const char*, const char*> kPlan[] = {{"Write hello.txt", "in_progress"},
                                                     {"Tell the user it is there", "pending"}};

// The built-in agent refuses to run as root unless told it is in a sandbox.
std::vector<std::string> AsRoot() {
  if (::geteuid() != 0) return {};
  return {"IS_SANDBOX=1"};
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// codex-acp: its built-in OpenAI provider (which wants a sign-in before
// session/new) with the stand-in as its base URL, the key in OPENAI_API_KEY.
// `auth_method` empty: the bridge's automatic choice (codex-acp offers one
// method per key variable).
AgentLaunch CodexLaunch(const AgentSetup& s, const std::string& auth_method) {
  MkdirAll(s.home + "/.codex");
  WriteFile(s.home + "/.codex/config.toml",
            "model = \"gpt-5\"\nmodel_provider = \"standin\"\n"
            "[model_providers.standin]\nname = \"stand-in\"\nbase_url = \"" +
                s.model +
                "/v1\"\n"
                "wire_api = \"responses\"\nrequires_openai_auth = true\nsupports_websockets = false\n"
                "request_max_retries = 0\nstream_max_retries = 0\n[features]\napply_patch_freeform = true\n");
  return {kModules + "/.bin/codex-acp",
          {},
          {"HOME=" + s.home, "CODEX_HOME=" + s.home + "/.codex", "OPENAI_API_KEY=" + s.key},
          auth_method};
}

// codex: its plan (update_plan), then the file added by apply_patch through
// its shell tool.
std::vector<ModelToolCall> CodexPlanAndPatch(const std::string& path) {
  json plan = json::array();
  for (const auto& [step, status] : kPlan) plan.push_back({{"step", step}, {"status", status}});
  std::string patch = "*** Begin Patch\n*** Add File: " + path + "\n";
  std::istringstream lines(kFileContent);
  for (std::string line; std::getline(lines, line);) patch += "+" + line + "\n";
  patch += "*** End Patch\n";
  return {{"update_plan", {{"explanation", "One file to write."}, {"plan", plan}}},
          {"exec_command", {{"cmd", "apply_patch <<'EOF'\n" + patch + "EOF\n"}}}};
}

// opencode: its todo list (todowrite), then the file (write).
std::vector<ModelToolCall> OpencodeTodosAndWrite(const std::string& path) {
  json todos = json::array();
  for (const auto& [step, status] : kPlan)
    todos.push_back({{"content", step}, {"status", status}, {"priority", "high"}});
  return {{"todowrite", {{"todos", todos}}}, {"write", {{"filePath", path}, {"content", kFileContent}}}};
}

// One call of a tool that takes a path (under `path_key`) and the whole content.
std::function<std::vector<ModelToolCall>(const std::string&)> WriteWith(std::string tool, std::string path_key) {
  return [tool, path_key](const std::string& path) {
    return std::vector<ModelToolCall>{{tool, {{path_key, path}, {"content", kFileContent}}}};
  };
}

}  // namespace

void PrintTo(const RealAgent& a, std::ostream* os) { *os << a.name; }

void MkdirAll(const std::string& dir) {
  std::string at;
  std::istringstream parts(dir);
  for (std::string part; std::getline(parts, part, '/');) {
    at += "/" + part;
    if (!part.empty()) ::mkdir(at.c_str(), 0755);
  }
}

std::string ProfileYaml(const AgentLaunch& l, const std::string& tap) {
  std::vector<std::string> args = l.args;
  std::string command = l.command;
  if (!tap.empty()) {
    args.insert(args.begin(), {"-c", R"("$@" | tee "$0")", tap, command});
    command = "/bin/sh";
  }
  std::string y = "    command: " + command + "\n    args: [";
  for (size_t i = 0; i < args.size(); ++i) y += (i ? ", " : "") + json(args[i]).dump();
  y += "]\n    env:\n";
  for (const auto& e : l.env) y += "      - " + json(e).dump() + "\n";
  if (!l.auth_method.empty()) y += "    auth_method: " + l.auth_method + "\n";
  return y;
}

const std::vector<RealAgent>& NpmAgents() {
  static const std::vector<RealAgent> agents = {
      {.name = "codex_acp",
       .auth_method = "openai-api-key",
       .launch = [](const AgentSetup& s) { return CodexLaunch(s, "openai-api-key"); },
       .write_calls = CodexPlanAndPatch},
      {.name = "codex_acp_automatic_sign_in",
       .auth_method = "openai-api-key",
       .launch = [](const AgentSetup& s) { return CodexLaunch(s, ""); },
       .write_calls = CodexPlanAndPatch},
      // gemini-cli: the Gemini API at GOOGLE_GEMINI_BASE_URL, the key in
      // GEMINI_API_KEY; its gemini-api-key method says no variable, so the
      // profile names it.
      {.name = "gemini_cli",
       .auth_method = "gemini-api-key",
       .launch =
           [](const AgentSetup& s) {
             MkdirAll(s.home + "/.gemini");
             MkdirAll(s.home + "/tmp");
             WriteFile(s.home + "/.gemini/settings.json",
                       R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
                       R"("telemetry":{"enabled":false},"privacy":{"usageStatisticsEnabled":false}})");
             return AgentLaunch{kModules + "/.bin/gemini",
                                {"--acp"},
                                {"HOME=" + s.home, "TMPDIR=" + s.home + "/tmp", "GEMINI_API_KEY=" + s.key,
                                 "GOOGLE_GEMINI_BASE_URL=" + s.model},
                                "gemini-api-key"};
           },
       .write_calls = WriteWith("write_file", "file_path"),
       // gemini-cli reads the file over fs/read_text_file first and takes a
       // failed read for a missing file only when what the SDK throws is an
       // Error whose message says so ("ENOENT", "No such file", "Resource
       // not found"); the SDK rejects with the plain error object instead, so
       // whatever the client answers (ACP's -32002 "Resource not found"
       // included, tried), a new file is refused by its write_file before it
       // asks.
       .overwrites = true,
       // gemini-cli 0.61.0 finds none of its sessions on session/load, its
       // own included (they are on disk, under the session's directory).
       .open_refusal = "No previous sessions found for this project."},
      // opencode: an OpenAI-compatible provider whose baseURL is the stand-in,
      // its key read from STANDIN_API_KEY, its model one that reads images;
      // no sign-in.
      {.name = "opencode",
       .launch =
           [](const AgentSetup& s) {
             MkdirAll(s.home + "/.config/opencode");
             WriteFile(s.home + "/.config/opencode/opencode.json",
                       R"({"model":"standin/m1","autoupdate":false,"share":"disabled","permission":{"edit":"ask"},)"
                       R"("provider":{"standin":{)"
                       R"("npm":"@ai-sdk/openai-compatible","name":"stand-in","options":{"baseURL":")" +
                           s.model +
                           R"(/v1","apiKey":"{env:STANDIN_API_KEY}"},"models":{"m1":{"name":"m1","attachment":true,)"
                           R"("modalities":{"input":["text","image"],"output":["text"]}}}}}})");
             return AgentLaunch{kModules + "/.bin/opencode",
                                {"acp"},
                                {"HOME=" + s.home, "STANDIN_API_KEY=" + s.key, "OPENCODE_DISABLE_MODELS_FETCH=1",
                                 "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_LSP_DOWNLOAD=1"},
                                ""};
           },
       .write_calls = OpencodeTodosAndWrite},
      // qwen-code on Node 22: an OpenAI-compatible endpoint through its
      // OPENAI_* variables; the model's name is one that qwen-code takes for a
      // model that reads images (it sends others a placeholder instead).
      {.name = "qwen_code",
       .launch =
           [](const AgentSetup& s) {
             MkdirAll(s.home + "/.qwen");
             WriteFile(
                 s.home + "/.qwen/settings.json",
                 R"({"general":{"disableAutoUpdate":true,"disableUpdateNag":true},"tools":{"approvalMode":"default"},)"
                 R"("telemetry":{"enabled":false},"privacy":{"usageStatisticsEnabled":false}})");
             return AgentLaunch{kNode22,
                                {kModules + "/@qwen-code/qwen-code/cli-entry.js", "--acp"},
                                {"HOME=" + s.home, "OPENAI_API_KEY=" + s.key, "OPENAI_BASE_URL=" + s.model + "/v1",
                                 "OPENAI_MODEL=qwen-vl-standin"},
                                ""};
           },
       .write_calls = WriteWith("write_file", "file_path")},
      // claude-agent-acp, the built-in profile's agent, on Node 22: Claude Code
      // with the stand-in as its Anthropic API.
      {.name = "claude_agent_acp",
       .launch =
           [](const AgentSetup& s) {
             MkdirAll(s.home + "/.claude");
             WriteFile(s.home + "/.claude/settings.json", R"({"permissions":{"defaultMode":"default"}})");
             return AgentLaunch{kNode22,
                                {kModules + "/@agentclientprotocol/claude-agent-acp/dist/index.js"},
                                Joined({"HOME=" + s.home, "ANTHROPIC_BASE_URL=" + s.model, "ANTHROPIC_API_KEY=" + s.key,
                                        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1",
                                        "CLAUDE_CODE_MAX_RETRIES=0"},
                                       AsRoot()),
                                ""};
           },
       .write_calls = WriteWith("Write", "file_path"),
       // A 401 from the API becomes ACP's own "authentication required" error.
       .refusal = "Authentication required"},
  };
  return agents;
}

}  // namespace mirn::testsupport
