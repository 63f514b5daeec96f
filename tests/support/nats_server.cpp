/*
 * Runs nats-server as a child process on loopback, and builds a cluster from three of them. Start
 * spawns the program, waits for the ports file that carries its pid, then connects until the
 * greeting shows the expected name; both waits share one deadline of 10 seconds. pid_ is positive
 * from the spawn until the child is reaped, then -1, and the signals and waits rely on that. The
 * ports learned at the first start are kept, so Stop followed by Start brings a server back at the
 * same address.
 */
#include "tests/support/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace mirn::testsupport {

namespace {

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The port of "nats://127.0.0.1:4222", or 0.
int PortOf(const std::string& url) {
  // The last colon stands before the port; the first one belongs to the scheme.
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

// Whether the server listening on `port` greets with an INFO that carries
// `name`: the one this value started, not another test's server that took
// the port meanwhile.
bool Greets(int port, const std::string& name) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A peer that accepts but says nothing costs one second, after which read fails and the loop
  // below ends.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[4096];
    // The greeting may arrive in pieces, so reading goes on to the line end. The size limit stops
    // it for a peer that never sends one.
    while (line.find("\r\n") == std::string::npos && line.size() < 65536) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
  }
  close(fd);
  if (!line.starts_with("INFO ") || line.find("\r\n") == std::string::npos) return false;
  auto info = nlohmann::json::parse(line.substr(5, line.find("\r\n") - 5), nullptr, false);
  return info.is_object() && info.value("server_name", "") == name;
}

// The value following `flag` in `args` (any of its spellings), or "".
std::string FlagValue(const std::vector<std::string>& args, std::initializer_list<const char*> spellings) {
  std::string value;
  // A later flag replaces an earlier one: {"-n", "a", "--name", "b"} gives "b". A flag in last
  // place has no value and is not looked at.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (const char* s : spellings) {
      if (args[i] == s) value = args[i + 1];
    }
  }
  return value;
}

}  // namespace

std::string NatsServerBinary() {
  // An empty variable counts as unset. A path given here is not checked, so a wrong one shows up
  // as a failed start.
  if (const char* env = std::getenv("NATS_SERVER_BIN"); env != nullptr && *env != '\0') return env;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string candidate = p.substr(start, end - start) + "/nats-server";
      // An empty PATH entry is skipped; it would otherwise yield "/nats-server" in the root
      // directory.
      if (end > start && Executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return "/usr/sbin/nats-server";
}

// Port 0 means any port: Start then passes -1, and the server picks one.
NatsServer::NatsServer(std::vector<std::string> extra_args) : NatsServer(0, std::move(extra_args)) {}

NatsServer::NatsServer(int port, std::vector<std::string> extra_args)
    : port_(port), extra_args_(std::move(extra_args)) {
  // The temporary directory's name is unique across processes, and so is
  // the server name made from it; a name the caller gives wins.
  name_ = FlagValue(extra_args_, {"-n", "--name", "--server_name"});
  if (name_.empty()) name_ = "mirn-test-" + std::filesystem::path(ports_dir_.path()).filename().string();
  // A failed start fails the test but does not throw, so the object may exist without a child.
  if (!Start()) ADD_FAILURE() << "nats-server did not start (port " << port_ << ")";
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::URL(const std::string& user, const std::string& password) const {
  return "nats://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

void NatsServer::Reload() {
  // Without the test, a pid_ of -1 would make kill signal every process this user may signal.
  if (pid_ > 0) kill(pid_, SIGHUP);
}

bool NatsServer::Accepts(const std::string& user, const std::string& password) const {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return false;
  natsOptions_SetURL(opts, URL().c_str());
  natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetAllowReconnect(opts, false);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (nc != nullptr) natsConnection_Destroy(nc);
  return s == NATS_OK;
}

bool NatsServer::ReadPortsFile(std::chrono::steady_clock::time_point deadline) {
  // The pid tells this run's file from one that an earlier run left in the same directory, since a
  // server killed with SIGKILL cannot remove its own.
  const std::string suffix = "_" + std::to_string(pid_) + ".ports";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ports_dir_.path(), ec)) {
      if (!e.path().filename().string().ends_with(suffix)) continue;
      auto ports = nlohmann::json::parse(ReadFile(e.path()), nullptr, false);  // may be half written
      // A missing "nats" member reads as null and fails the test as well. The break leaves only
      // the directory loop, so the file is read again after the pause below.
      if (!ports.is_object() || !ports["nats"].is_array() || ports["nats"].empty()) break;
      port_ = PortOf(ports["nats"][0].get<std::string>());
      if (ports.contains("cluster") && ports["cluster"].is_array() && !ports["cluster"].empty()) {
        cluster_port_ = PortOf(ports["cluster"][0].get<std::string>());
      }
      return port_ > 0;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: bad arguments, port taken
      // Once reaped, the number may go to another process, so it must be forgotten before Stop
      // could send it a signal.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool NatsServer::Start() {
  if (pid_ > 0) return true;
  std::string bin = NatsServerBinary();
  std::vector<std::string> args = {bin,
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   port_ > 0 ? std::to_string(port_) : "-1",
                                   "-n",
                                   name_,
                                   "--ports_file_dir",
                                   ports_dir_.path()};
  for (size_t i = 0; i < extra_args_.size(); ++i) {
    std::string a = extra_args_[i];
    // A restarted cluster member keeps its route port, where the others look for it.
    if (i > 0 && extra_args_[i - 1] == "--cluster" && cluster_port_ > 0 && a.ends_with(":-1")) {
      a = a.substr(0, a.size() - 2) + std::to_string(cluster_port_);
    }
    args.push_back(a);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server writes its ports file once every listener is up.
  if (!ReadPortsFile(deadline)) {
    // Kills a child that is still running when time is up; if ReadPortsFile already found it gone,
    // this does nothing.
    Stop();
    return false;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (Greets(port_, name_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waiting for the child to be reaped means that it has let go of its ports when Stop returns, so
  // Start can use them again. A signal that interrupts the wait only repeats it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

NatsCluster::NatsCluster(std::vector<std::string> extra_args, bool jetstream) {
  constexpr int kServers = 3;
  // Each server routes to those started before it, which gives the full mesh.
  std::string routes;
  for (int i = 0; i < kServers; ++i) {
    std::vector<std::string> args = {"--cluster_name", "mirn-test", "--cluster", "nats://127.0.0.1:-1"};
    if (!routes.empty()) {
      args.insert(args.end(), {"--routes", routes});
    } else if (jetstream) {
      // The first server has no other to route to yet. With JetStream it still gets a route, to
      // the port of nowhere_; the later ones get the real list instead.
      args.insert(args.end(), {"--routes", "nats-route://127.0.0.1:" + std::to_string(nowhere_.port())});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (jetstream) {
      // Each server has a store of its own. Its path becomes part of that server's arguments, so a
      // restart finds the same data.
      stores_.push_back(std::make_unique<TempDir>());
      args.insert(args.end(), {"-js", "-sd", stores_.back()->path()});
    }
    servers_.push_back(std::make_unique<NatsServer>(std::move(args)));
    // The port is known because the constructor has waited for the ports file, which is why the
    // servers start one after another. The third one gets two routes, joined by a comma.
    routes += (routes.empty() ? "" : ",") + std::string("nats-route://127.0.0.1:") +
              std::to_string(servers_.back()->cluster_port());
  }
}

std::string NatsCluster::URLs() const {
  std::string out;
  for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->URL();
  return out;
}

int NatsCluster::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    // A name that no server here has, such as the "" StreamLeader returns when it cannot tell,
    // gives -1.
    if (servers_[i]->name() == name) return int(i);
  }
  return -1;
}

}  // namespace mirn::testsupport
