// Everything a run of the real `mirn-acp` binary needs, on loopback: a
// nats-server, the identity-provider/backend stand-in, a configuration
// directory with a session file and a mirn-acp.yaml whose profile runs the
// SDK-built test agent, and a platform-side bus connection that records
// what the bridge publishes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/natsbus/natsbus.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_check.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

// One message the bridge published, as a subscriber saw it.
struct Published {
  std::string subject;
  nlohmann::json envelope;
  std::string authorization;  // the Authorization header
};

// How the bus of a BridgeEnv is set up; the default is an open nats-server.
struct BusSetup {
  std::vector<std::string> server_args{};  // extra nats-server arguments, such as {"-c", file}
  std::string platform_user{};             // when set, the platform side signs in as this user
  std::string platform_password{};
  std::string platform_credentials{};  // when set, the platform side signs in with this .creds file
  // When set, the bridge and the platform side use this bus (servers
  // separated by commas, such as a NatsCluster's) instead of a nats-server
  // of the environment's own; nats() is then not to be called.
  std::string url{};
};

// The platform's other inbound envelopes: a cancel of `turn`, and the answer
// to a permission request (`answer` is the payload without its
// "permission_id", e.g. {"option_id": "allow"}).
nlohmann::json Cancel(const std::string& turn);
nlohmann::json PermissionResponse(const std::string& turn, const std::string& permission_id,
                                  const nlohmann::json& answer);

class BridgeEnv {
 public:
  static constexpr const char* kUser = "u1";
  static constexpr const char* kBridge = "b1";
  static constexpr const char* kProfile = "test";

  explicit BridgeEnv(BusSetup bus = {});
  ~BridgeEnv();

  NatsServer& nats() { return *nats_; }  // the environment's own server
  StubServer& stub() { return *stub_; }
  const std::string& dir() const { return dir_.path(); }
  std::string workDir() const { return dir_.path() + "/work"; }
  std::string logPath() const { return dir_.path() + "/logs/mirn-acp.log"; }
  std::string sessionPath() const { return dir_.path() + "/config.json"; }
  std::string agentLog() const { return dir_.path() + "/agent-methods.jsonl"; }

  // Rewrites config.json; `expiry` is an RFC 3339 text.
  void WriteSession(const std::string& access_token, const std::string& refresh_token,
                    const std::string& expiry = "0001-01-01T00:00:00Z", const std::string& nats_url = "");
  // Rewrites mirn-acp.yaml with one profile; `agent_yaml` holds the
  // command/args/env lines of the profile (already indented by four).
  void WriteConfig(const std::string& agent_yaml);
  // The profile lines for the SDK test agent (with extra env entries).
  std::string TestAgentYaml(const std::vector<std::string>& env = {}) const;
  // The profile lines for tests/agent/rough_agent.py with extra env entries
  // and extra arguments (already JSON-quoted, each preceded by ", ").
  static std::string RoughAgentYaml(const std::vector<std::string>& env = {}, const std::string& extra_args = "");

  // Starts `mirn-acp <sub> --config-dir DIR --profile <profile> <extra>`.
  std::unique_ptr<Child> Start(const std::string& sub = "serve", const std::vector<std::string>& extra = {},
                               const std::string& profile = kProfile);
  // Runs `mirn-acp <sub> …` to its end.
  RunResult Run(const std::string& sub, const std::vector<std::string>& extra = {},
                std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Starts serve and waits for its ready line; fails the test otherwise.
  std::unique_ptr<Child> StartServing();

  // Log lines of the binary, parsed.
  std::vector<nlohmann::json> Log() const;
  std::vector<nlohmann::json> LogWith(const std::string& message) const;
  bool WaitLog(const std::string& message, size_t n = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(15)) const;

  // The secrets that must never reach the log or the standard streams; the
  // tokens of every WriteSession are added. Checked for every child Start
  // gave (when it is destroyed), every Run, and the log file at the end.
  SecretWatch& secrets() { return *secrets_; }
  // The platform side of the bus.
  natsbus::Bus& bus();
  // Publishes an inbound envelope on the input subject of `conv`.
  void SendInput(const std::string& conv, const nlohmann::json& envelope);
  void SendPrompt(const std::string& conv, const std::string& turn, const std::string& question,
                  const nlohmann::json& extra_payload = nlohmann::json::object(), const std::string& activity = "");
  // Everything published on the result subjects so far (of `conv`, or all).
  std::vector<Published> Results(const std::string& conv = "");
  // Drops everything recorded so far.
  void ForgetResults();
  // Waits up to `bound` until more than `from` messages were recorded (since
  // the last ForgetResults); returns those after the first `from`.
  std::vector<Published> WaitResultsAfter(size_t from, std::chrono::milliseconds bound);
  // Waits until a "result" envelope of `turn` arrived; returns it (null json on timeout).
  nlohmann::json WaitResult(const std::string& turn, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // The envelopes of one turn, in arrival order.
  std::vector<Published> TurnMessages(const std::string& turn);
  // Waits for a message of `turn` with `type`; returns it (null on timeout).
  nlohmann::json WaitType(const std::string& turn, const std::string& type,
                          std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Waits until `n` messages of `turn` with `type` arrived; whether they did.
  bool WaitCount(const std::string& turn, const std::string& type, size_t n,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  BusSetup bus_setup_;
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<StubServer> stub_;
  TempDir dir_;
  std::shared_ptr<SecretWatch> secrets_ = std::make_shared<SecretWatch>();
  std::shared_ptr<natsbus::Bus> bus_;
  std::shared_ptr<natsbus::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;  // guarded by mu_
};

}  // namespace mirn::testsupport
