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

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/tempdir.hpp"

extern char** environ;

namespace mirn::testsupport {

namespace {

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string NatsServerBinary() {
  if (const char* env = std::getenv("NATS_SERVER_BIN"); env != nullptr && *env != '\0') return env;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string candidate = p.substr(start, end - start) + "/nats-server";
      if (end > start && Executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return "/usr/sbin/nats-server";
}

NatsServer::NatsServer(std::vector<std::string> extra_args) : NatsServer(FreePort(), std::move(extra_args)) {}

NatsServer::NatsServer(int port, std::vector<std::string> extra_args)
    : port_(port), extra_args_(std::move(extra_args)) {
  if (!Start()) ADD_FAILURE() << "nats-server did not start on port " << port_;
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

bool NatsServer::Start() {
  if (pid_ > 0) return true;
  std::string bin = NatsServerBinary();
  std::vector<std::string> args = {bin, "-a", "127.0.0.1", "-p", std::to_string(port_)};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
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
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken, bad arguments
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
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

NatsCluster::NatsCluster(std::vector<std::string> extra_args) {
  constexpr int kServers = 3;
  std::vector<int> cluster_ports;
  for (int i = 0; i < kServers; ++i) cluster_ports.push_back(FreePort());
  std::string routes;
  for (int p : cluster_ports) {
    if (!routes.empty()) routes += ',';
    routes += "nats-route://127.0.0.1:" + std::to_string(p);
  }
  for (int i = 0; i < kServers; ++i) {
    std::vector<std::string> args = {"--cluster_name", "mirn-test", "--cluster",
                                     "nats://127.0.0.1:" + std::to_string(cluster_ports[i]), "--routes", routes};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    servers_.push_back(std::make_unique<NatsServer>(std::move(args)));
  }
}

}  // namespace mirn::testsupport
