// The --agent check of doctor: start the profile's agent, perform the same
// handshake as the bridge (initialize, then authenticate when the profile
// or the environment calls for it), report what the agent says about
// itself, stop it.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "cmd/mirn-acp/doctor/checks.hpp"
#include "common/base/text.hpp"
#include "internal/agent/handshake.hpp"
#include "internal/agent/jsonrpc.hpp"
#include "internal/agent/process.hpp"

namespace mirn::cmd::doctor {

namespace {

using nlohmann::json;

// What the agent asks of doctor during the handshake gets no service:
// notifications are dropped, requests refused.
class Refuser : public agent::Handler {
 public:
  bool FastNotification(std::string_view) override { return false; }
  void Notification(const std::string&, const json&) override {}
  void Request(const std::string& method, json, agent::Reply reply) override {
    reply.Send(base::Fail(agent::NewRPCError(agent::kMethodNotFound, "doctor serves no " + method)));
  }
};

// The string member `key` of `obj`, shown escaped and cut, or "".
std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return Shown(it->get_ref<const std::string&>());
}

// "loadSession, image, embeddedContext" from agentCapabilities.
std::string Capabilities(const json& caps) {
  std::vector<std::string> names;
  if (!caps.is_object()) return "none";
  auto flags = [&](const json& obj, const std::string& prefix) {
    if (!obj.is_object()) return;
    for (const auto& [k, v] : obj.items()) {
      if (v.is_boolean() && v.get<bool>()) names.push_back(prefix + base::Printable(k));
    }
  };
  flags(caps, "");
  if (auto p = caps.find("promptCapabilities"); p != caps.end()) flags(*p, "prompt.");
  if (auto m = caps.find("mcpCapabilities"); m != caps.end()) flags(*m, "mcp.");
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return base::MaskSecrets(out, {}, 4 * kShownMax);
}

// "name version" from agentInfo, or "unnamed agent".
std::string AgentName(const json& init) {
  const json info = init.is_object() ? init.value("agentInfo", json()) : json();
  std::string name = Text(info, "name");
  if (name.empty()) name = "unnamed agent";
  if (std::string version = Text(info, "version"); !version.empty()) name += " " + version;
  return name;
}

std::string Protocol(const json& init) {
  if (!init.is_object()) return "?";
  auto v = init.find("protocolVersion");
  return v != init.end() && v->is_number_integer() ? std::to_string(v->get<int64_t>()) : "?";
}

// Ends the agent and whatever it started in its process group.
void Stop(agent::Process& p) {
  if (p.pid() > 0 && getpgid(p.pid()) == p.pid()) kill(-p.pid(), SIGKILL);
  p.Kill();
  p.Wait();
}

}  // namespace

void checkAgent(State& st, Report& r) {
  if (!st.opts.agent) return;
  if (!st.cfg) {
    r.Skip("agent", "skipped: no configuration");
    return;
  }
  const auto& a = st.cfg->Agent;
  auto started = agent::Process::Start(a.Command, a.Args, a.Env);
  if (!started) {
    // The error names the command already.
    r.Fail("agent", started.error().message(), "check profiles." + st.cfg->Profile + ".command and args",
           "agent-command");
    return;
  }
  auto& proc = **started;
  const int pid = proc.pid();
  Refuser refuser;
  agent::Connection conn(proc.ReleaseStdin(), proc.ReleaseStdout(), proc.exit_fd(), &refuser);
  conn.Start();
  auto hs = agent::Greet(base::Context::Background(), conn, a.AuthMethod, agent::AgentEnv(a.Env), st.timing.handshake);
  Stop(proc);
  conn.Close();
  if (!hs) {
    std::string detail = base::MaskSecrets(hs.error().message(), {}, base::kErrorExcerptMax);
    if (base::Is(hs.error(), agent::ErrConnClosed)) detail += " (the agent ended)";
    detail += fmt::format(" (pid {} stopped)", pid);
    if (detail.starts_with("acp authenticate")) {
      r.Fail("agent", detail,
             "serve would fail to sign in the same way: check the profile's auth_method and the key that method "
             "reads in the profile's env",
             "agent-sign-in");
    } else {
      r.Fail("agent", detail,
             "run the profile's command by hand to see its errors; it must speak ACP on its standard streams",
             "agent-handshake");
    }
    return;
  }
  std::string signed_in = hs->SignedInWith.empty() ? "" : ", signed in with " + base::Quote(hs->SignedInWith);
  r.Pass("agent",
         fmt::format("{}, protocol {}, capabilities: {}{} (pid {} stopped)", AgentName(hs->Init), Protocol(hs->Init),
                     Capabilities(hs->Init.is_object() ? hs->Init.value("agentCapabilities", json()) : json()),
                     signed_in, pid));
}

}  // namespace mirn::cmd::doctor
