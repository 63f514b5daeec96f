// The --agent check of doctor: start the profile's agent, perform the ACP
// initialize handshake, report what the agent says about itself, stop it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "cmd/mirn-acp/doctor_checks.hpp"
#include "common/base/text.hpp"
#include "internal/agent/process.hpp"

namespace mirn::cmd::doctor {

namespace {

// The same initialize request the bridge sends.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
    R"("clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false}}})"
    "\n";

// Reads lines from `fd` until the answer to request 1 arrives, the stream
// ends or `deadline` passes.
base::Result<nlohmann::json> ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
  // Carries bytes over between reads, since a line may arrive in pieces and one read may bring
  // several lines.
  std::string buf;
  for (;;) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      auto msg = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      // Passes over whatever is not the answer: lines that are not JSON, such as log output (parse
      // returns a discarded value here instead of throwing), notifications, and requests of the
      // agent's own. The last may also use id 1, which is why a message with "method" is ruled
      // out.
      if (!msg.is_object() || !msg.contains("id") || msg["id"] != 1 || msg.contains("method")) continue;
      if (msg.contains("error")) {
        return base::Fail("the agent refused initialize: " + msg["error"].value("message", msg["error"].dump()));
      }
      if (!msg.contains("result") || !msg["result"].is_object()) return base::Fail("initialize answer has no result");
      return msg["result"];
    }
    // Worked out afresh on each round, so a chatty agent that keeps sending other lines cannot
    // extend the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::Fail(fmt::format("no answer to initialize within {} s", kAgentLimit.count()));
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // A timeout goes round again and ends at the deadline test above, which holds the message for
    // it.
    if (rc <= 0) continue;
    char chunk[8192];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is the end of the stream. An unfinished last line still in `buf` is not parsed.
    if (n <= 0) return base::Fail("the agent ended before answering initialize");
    buf.append(chunk, static_cast<size_t>(n));
    // Complete lines were taken out above before this read, so what piles up is a single line
    // without an end. The bound, 16,777,216 bytes, keeps such an agent from filling memory until
    // the deadline.
    if (buf.size() > (16u << 20)) return base::Fail("the agent sent 16 MiB without a line end");
  }
}

// "loadSession, image, embeddedContext" from agentCapabilities.
std::string Capabilities(const nlohmann::json& caps) {
  // Lists the flags that are boolean true, and looks one level down in two known groups, whose
  // names get a prefix. {"loadSession":true,"promptCapabilities":{"image":true,"audio":false}}
  // gives "loadSession, prompt.image".
  std::vector<std::string> names;
  if (!caps.is_object()) return "none";
  auto flags = [&](const nlohmann::json& obj, const std::string& prefix) {
    if (!obj.is_object()) return;
    for (const auto& [k, v] : obj.items()) {
      if (v.is_boolean() && v.get<bool>()) names.push_back(prefix + k);
    }
  };
  flags(caps, "");
  if (caps.contains("promptCapabilities")) flags(caps["promptCapabilities"], "prompt.");
  if (caps.contains("mcpCapabilities")) flags(caps["mcpCapabilities"], "mcp.");
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Ends the agent and whatever it started in its process group.
void Stop(agent::Process& p) {
  // A negative pid signals a whole process group, so this is done just when the agent leads a
  // group of its own. It comes before Wait because a reaped pid no longer identifies the agent.
  if (p.pid() > 0 && getpgid(p.pid()) == p.pid()) kill(-p.pid(), SIGKILL);
  p.Kill();
  p.Wait();
}

}  // namespace

void checkAgent(State& st, Report& r) {
  // Without the option the check leaves no line at all, not even a skip.
  if (!st.opts.agent) return;
  if (!st.cfg) {
    r.Skip("agent", "skipped: no configuration");
    return;
  }
  const auto& a = st.cfg->Agent;
  auto started = agent::Process::Start(a.Command, a.Args, a.Env);
  if (!started) {
    r.Fail("agent", "start agent " + base::Quote(a.Command) + ": " + started.error().message(),
           "check profiles." + st.cfg->Profile + ".command and args", "agent-command");
    return;
  }
  auto& proc = **started;
  // The clock starts before the request is written, so time spent writing is taken from the time
  // left for the answer.
  const auto deadline = std::chrono::steady_clock::now() + kAgentLimit;
  std::string_view req = kInitialize;
  bool written = true;
  // A pipe may accept part of the request, so the loop goes on with the rest until nothing is
  // left.
  while (!req.empty()) {
    ssize_t n = write(proc.stdin_fd(), req.data(), req.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    req.remove_prefix(static_cast<size_t>(n));
  }
  auto answer = written ? ReadAnswer(proc.stdout_fd(), deadline)
                        : base::Result<nlohmann::json>(base::Fail("the agent ended before reading initialize"));
  const int pid = proc.pid();
  // The agent is stopped before the answer is looked at, so success and failure alike can report
  // "(pid N stopped)".
  Stop(proc);
  if (!answer) {
    r.Fail("agent", answer.error().message() + fmt::format(" (pid {} stopped)", pid),
           "run the profile's command by hand to see its errors; it must speak ACP on its standard streams",
           "agent-handshake");
    return;
  }
  const auto& res = *answer;
  std::string name = "unnamed agent";
  if (res.contains("agentInfo") && res["agentInfo"].is_object()) {
    const auto& info = res["agentInfo"];
    name = info.value("name", std::string("unnamed agent"));
    if (info.contains("version") && info["version"].is_string()) name += " " + info["version"].get<std::string>();
  }
  // Dumped as JSON rather than read as a number, so an unexpected type is shown as sent: 1 prints
  // as 1, a string with its quotes.
  std::string protocol = res.contains("protocolVersion") ? res["protocolVersion"].dump() : "?";
  r.Pass("agent", fmt::format("{}, protocol {}, capabilities: {} (pid {} stopped)", name, protocol,
                              Capabilities(res.value("agentCapabilities", nlohmann::json())), pid));
}

}  // namespace mirn::cmd::doctor
