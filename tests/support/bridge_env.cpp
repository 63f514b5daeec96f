/*
 * Runs the real binary against a stub backend and a bus, and gives tests two views of it: the log
 * file, polled from disk, and the published messages, collected by a subscription. The constructor
 * writes the session and the profile to the directory that each child gets as --config-dir. bus()
 * connects and subscribes on first use; its callback appends to published_ under mu_ and wakes the
 * waiting methods, which search the whole list again. A core subscription misses what was sent
 * before it, so bus() has to be called before the first message of interest.
 */
#include "tests/support/bridge_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "common/base/context.hpp"

namespace mirn::testsupport {

// The message id comes from the turn alone: turn "t1" gives "c-t1", and a second cancel of that
// turn carries the same id.
nlohmann::json Cancel(const std::string& turn) {
  return {{"message_id", "c-" + turn}, {"turn_id", turn}, {"type", "cancel"}};
}

nlohmann::json PermissionResponse(const std::string& turn, const std::string& permission_id,
                                  const nlohmann::json& answer) {
  // Works on a copy, so {"option_id": "allow"} with id "r1" becomes {"option_id": "allow",
  // "permission_id": "r1"}. A null answer turns into an object on the next line, while a string or
  // an array would throw.
  nlohmann::json payload = answer;
  payload["permission_id"] = permission_id;
  return {{"message_id", "p-" + permission_id},
          {"turn_id", turn},
          {"type", "permission_response"},
          {"payload", std::move(payload)}};
}

namespace {

std::string Bin() {
  const char* b = std::getenv("MIRN_ACP_BIN");
  return b ? b : "mirn-acp";
}

std::string SourceDir() { return MIRN_TEST_SOURCE_DIR; }

}  // namespace

// nats_ is built from bus_setup_, since bus has been moved from by then; this relies on bus_setup_
// being declared first. With a url given, nats_ stays null.
BridgeEnv::BridgeEnv(BusSetup bus)
    : bus_setup_(std::move(bus)),
      nats_(bus_setup_.url.empty() ? std::make_unique<NatsServer>(bus_setup_.server_args) : nullptr),
      stub_(std::make_unique<StubServer>()) {
  mkdir(workDir().c_str(), 0755);
  WriteSession("access-0", "refresh-0");
  WriteConfig(TestAgentYaml());
}

BridgeEnv::~BridgeEnv() {
  // The log must be read in this body, because dir_ is destroyed after it.
  secrets_->Check("the log file " + logPath(), ReadFile(logPath()));
  if (sub_) (void)sub_->Close();  // teardown: the bus closes next either way
  // The subscription's callback uses mu_, cv_ and published_, which are declared last and so
  // destroyed before sub_ and bus_; hence the explicit closing here.
  if (bus_) bus_->Close();
}

void BridgeEnv::WriteSession(const std::string& access_token, const std::string& refresh_token,
                             const std::string& expiry, const std::string& nats_url) {
  nlohmann::ordered_json s;
  s["brain_url"] = stub_->BaseURL();
  // An explicit nats_url wins, then the environment's own server, then the url of the setup.
  s["nats_url"] = !nats_url.empty() ? nats_url : nats_ ? nats_->URL() : bus_setup_.url;
  s["issuer"] = stub_->BaseURL();
  s["client_id"] = "mirn-cli";
  // Both tokens are watched before the file exists, so no child can read one that is not yet
  // looked for.
  secrets_->Add(access_token);
  secrets_->Add(refresh_token);
  s["access_token"] = access_token;
  s["refresh_token"] = refresh_token;
  s["expiry"] = expiry;
  s["user_id"] = kUser;
  WriteFile(sessionPath(), s.dump(2));
  chmod(sessionPath().c_str(), 0600);
}

void BridgeEnv::WriteConfig(const std::string& agent_yaml) {
  std::ostringstream y;
  // agent_yaml must end in a newline, or default_cwd would run on from its last line.
  y << "profiles:\n  " << kProfile << ":\n"
    << agent_yaml << "    default_cwd: " << workDir() << "\n"
    << "    bridge_id: " << kBridge << "\n";
  WriteFile(dir() + "/mirn-acp.yaml", y.str());
}

std::string BridgeEnv::TestAgentYaml(const std::vector<std::string>& env) const {
  std::ostringstream y;
  y << "    command: node\n    args: [\"" << SourceDir() << "/tests/agent/agent.mjs\"]\n";
  y << "    env: [\"ACP_TEST_LOG=" << agentLog() << "\"";
  for (const auto& e : env) y << ", \"" << e << "\"";
  y << "]\n";
  return y.str();
}

std::string BridgeEnv::RoughAgentYaml(const std::vector<std::string>& env, const std::string& extra_args) {
  std::ostringstream y;
  // extra_args lands inside the brackets as it is, so its leading comma matters: ', "--x"' gives
  // ["…/rough_agent.py", "--x"].
  y << "    command: python3\n    args: [\"" << SourceDir() << "/tests/agent/rough_agent.py\"" << extra_args << "]\n";
  if (!env.empty()) {
    y << "    env: [";
    for (size_t i = 0; i < env.size(); ++i) y << (i ? ", " : "") << "\"" << env[i] << "\"";
    y << "]\n";
  }
  return y.str();
}

std::unique_ptr<Child> BridgeEnv::Start(const std::string& sub, const std::vector<std::string>& extra,
                                        const std::string& profile) {
  Command cmd;
  cmd.path = Bin();
  cmd.args = {sub, "--config-dir", dir(), "--profile", profile};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  // An inherited variable must not compete with the --config-dir given above.
  cmd.unset_env = {"MIRN_CONFIG_DIR"};
  auto child = Child::Start(cmd);
  if (child) {
    // The callback shares the watch and does not capture this, so a child may outlive the
    // environment, and secrets added after the start are checked too.
    child->OnDestroy([secrets = secrets_, sub](const std::string& out, const std::string& err) {
      secrets->Check("the standard output of mirn-acp " + sub, out);
      secrets->Check("the standard error of mirn-acp " + sub, err);
      // Under the sanitizer presets the binary reports there too.
      if (err.find("Sanitizer") != std::string::npos) ADD_FAILURE() << "mirn-acp " << sub << " reported:\n" << err;
    });
  }
  return child;
}

RunResult BridgeEnv::Run(const std::string& sub, const std::vector<std::string>& extra,
                         std::chrono::milliseconds bound) {
  Command cmd;
  cmd.path = Bin();
  cmd.args = {sub, "--config-dir", dir(), "--profile", kProfile};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.unset_env = {"MIRN_CONFIG_DIR"};
  // The qualification picks the free function; a plain Run would find this method.
  RunResult r = testsupport::Run(cmd, bound);
  // Checked at once, unlike the output of a started child, so a secret has to be added before the
  // call.
  secrets_->Check("the standard output of mirn-acp " + sub, r.out);
  secrets_->Check("the standard error of mirn-acp " + sub, r.err);
  return r;
}

std::unique_ptr<Child> BridgeEnv::StartServing() {
  bus();  // subscribe before the bridge can publish
  auto child = Start();
  if (!WaitLog("mirn-acp ready")) {
    ADD_FAILURE() << "serve did not get ready; log:\n" << ReadFile(logPath()) << "\nstderr:\n" << child->Stderr();
  }
  return child;
}

std::vector<nlohmann::json> BridgeEnv::Log() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile(logPath()));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one still being written, is kept as a JSON string, so
    // that no line is lost.
    lines.push_back(j.is_discarded() ? nlohmann::json(line) : j);
  }
  return lines;
}

std::vector<nlohmann::json> BridgeEnv::LogWith(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& l : Log()) {
    // value() throws on anything but an object, and Log() can return plain strings.
    if (l.is_object() && l.value("message", "") == message) out.push_back(l);
  }
  return out;
}

bool BridgeEnv::WaitLog(const std::string& message, size_t n, std::chrono::milliseconds bound) const {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Counts over the whole file, not from the time of the call: to wait for a second occurrence,
    // pass n = 2.
    if (LogWith(message).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

natsbus::Bus& BridgeEnv::bus() {
  if (bus_) return *bus_;
  natsbus::Config c;
  if (!nats_) {
    c.URL = bus_setup_.url;
  } else {
    // Only the platform side signs in with the user; the session file gets the plain URL.
    c.URL = bus_setup_.platform_user.empty() ? nats_->URL()
                                             : nats_->URL(bus_setup_.platform_user, bus_setup_.platform_password);
  }
  c.Name = "platform";
  c.Credentials = bus_setup_.platform_credentials;
  auto b = natsbus::Connect(c);
  if (!b) {
    ADD_FAILURE() << b.error().message();
    // A reference has to be returned, so without a connection the whole test program ends.
    std::abort();
  }
  bus_ = *b;
  // The star stands for exactly one token, here the conversation: "mirn.acp.u1.b1.c1.result"
  // matches.
  std::string subject = std::string("mirn.acp.") + kUser + "." + kBridge + ".*.result";
  auto s = bus_->SubscribeCore(base::Context::Background(), subject,
                               [this](const base::Context&, const natsbus::Message& m) -> base::Status {
                                 Published p;
                                 p.subject = m.Subject;
                                 // Malformed data does not throw but is recorded as a discarded
                                 // value: Results() shows it, while the searches by turn skip it
                                 // as a non-object.
                                 p.envelope = nlohmann::json::parse(m.Data, nullptr, false);
                                 for (const auto& [name, values] : m.Headers) {
                                   if (name == "Authorization" && !values.empty()) p.authorization = values[0];
                                 }
                                 // Taken only after parsing, so that readers are held up just for
                                 // the append.
                                 std::lock_guard<std::mutex> lock(mu_);
                                 published_.push_back(std::move(p));
                                 cv_.notify_all();
                                 return {};
                               });
  if (!s) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  sub_ = *s;
  return *bus_;
}

void BridgeEnv::SendInput(const std::string& conv, const nlohmann::json& envelope) {
  std::string subject = std::string("mirn.acp.") + kUser + "." + kBridge + "." + conv + ".input";
  auto st = bus().PublishCore(base::Context::Background(), subject, envelope.dump(), nullptr);
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(st) << st.error().message();
}

void BridgeEnv::SendPrompt(const std::string& conv, const std::string& turn, const std::string& question,
                           const nlohmann::json& extra_payload, const std::string& activity) {
  nlohmann::json payload = extra_payload;
  // Replaces any "question" in extra_payload.
  payload["question"] = question;
  nlohmann::json env = {{"message_id", "m-" + turn}, {"turn_id", turn}, {"type", "prompt"}, {"payload", payload}};
  if (!activity.empty()) env["activity_channel_id"] = activity;
  SendInput(conv, env);
}

std::vector<Published> BridgeEnv::Results(const std::string& conv) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conv.empty()) return published_;
  std::vector<Published> out;
  // The leading dot keeps conversation "1" from matching the subject of "c1".
  std::string suffix = "." + conv + ".result";
  for (const auto& p : published_) {
    if (p.subject.size() >= suffix.size() &&
        p.subject.compare(p.subject.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  return out;
}

std::vector<Published> BridgeEnv::TurnMessages(const std::string& turn) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Published> out;
  for (const auto& p : published_) {
    if (p.envelope.is_object() && p.envelope.value("turn_id", "") == turn) out.push_back(p);
  }
  return out;
}

nlohmann::json BridgeEnv::WaitType(const std::string& turn, const std::string& type, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  nlohmann::json found;
  // The predicate runs before any waiting, so a message that came earlier counts, and the oldest
  // match is returned.
  cv_.wait_for(lock, bound, [&] {
    for (const auto& p : published_) {
      if (p.envelope.is_object() && p.envelope.value("turn_id", "") == turn && p.envelope.value("type", "") == type) {
        found = p.envelope;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool BridgeEnv::WaitCount(const std::string& turn, const std::string& type, size_t n, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    size_t seen = 0;
    for (const auto& p : published_) {
      // The condition adds 0 or 1; messages beyond n do no harm.
      seen += p.envelope.is_object() && p.envelope.value("turn_id", "") == turn && p.envelope.value("type", "") == type;
    }
    return seen >= n;
  });
}

nlohmann::json BridgeEnv::WaitResult(const std::string& turn, std::chrono::milliseconds bound) {
  return WaitType(turn, "result", bound);
}

std::vector<Published> BridgeEnv::WaitResultsAfter(size_t from, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, bound, [&] { return published_.size() > from; });
  // Covers a timeout and also a list cleared meanwhile: with from = 4 and 2 messages left, the
  // iterator below would pass the end.
  if (published_.size() <= from) return {};
  return std::vector<Published>(published_.begin() + std::ptrdiff_t(from), published_.end());
}

void BridgeEnv::ForgetResults() {
  std::lock_guard lock(mu_);
  // Positions restart at zero, so a from taken earlier no longer fits WaitResultsAfter.
  published_.clear();
}

}  // namespace mirn::testsupport
