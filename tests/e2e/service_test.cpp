// serve under a service manager: the notify datagrams it sends on
// $NOTIFY_SOCKET (READY=1, WATCHDOG=1, STOPPING=1) and when it sends them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket bound in a temporary directory.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_ / "notify.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none comes within `bound`.
  std::optional<std::string> Next(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Waits for `state`, counting the watchdog pings met on the way; any other
  // datagram fails the test. False when `state` does not come within `bound`.
  bool WaitFor(const std::string& state, std::chrono::milliseconds bound, int* pings = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto msg = Next(left);
      if (!msg) return false;
      if (*msg == state) return true;
      if (*msg == "WATCHDOG=1") {
        if (pings) ++*pings;
        continue;
      }
      ADD_FAILURE() << "unexpected datagram " << *msg << " while waiting for " << state;
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceTest, ReadyAfterTheReadyLineStoppingAtSigterm) {
  BridgeEnv env;
  NotifySocket sock;
  ScopedEnv vars;
  vars.Set("NOTIFY_SOCKET", sock.path());
  vars.Set("WATCHDOG_USEC", "200000");
  vars.Unset("WATCHDOG_PID");
  auto serve = env.Start();
  ASSERT_NE(serve, nullptr);

  int pings = 0;
  ASSERT_TRUE(sock.WaitFor("READY=1", 30s, &pings)) << "no READY=1; stderr:\n" << serve->Stderr();
  EXPECT_EQ(env.LogWith("mirn-acp ready").size(), 1u) << "READY=1 came before the ready line";

  // The agent does not inherit the notify settings.
  std::string children =
      ReadFile("/proc/" + std::to_string(serve->pid()) + "/task/" + std::to_string(serve->pid()) + "/children");
  ASSERT_FALSE(children.empty()) << "serve has no agent child";
  std::string environ = ReadFile("/proc/" + children.substr(0, children.find(' ')) + "/environ");
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(environ.find("WATCHDOG_USEC="), std::string::npos);

  // Watchdog pings every half interval (100 ms) while serving.
  pings = 0;
  EXPECT_FALSE(sock.WaitFor("never", 1s, &pings));
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 15);

  serve->Signal(SIGTERM);
  ASSERT_TRUE(sock.WaitFor("STOPPING=1", 10s)) << "no STOPPING=1 after SIGTERM";
  auto st = serve->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  // Nothing after STOPPING=1: no more pings, no second READY.
  EXPECT_EQ(sock.Next(300ms), std::nullopt);
}

TEST(ServiceTest, NoWatchdogPingsForAnotherProcessesWatchdog) {
  BridgeEnv env;
  NotifySocket sock;
  ScopedEnv vars;
  vars.Set("NOTIFY_SOCKET", sock.path());
  vars.Set("WATCHDOG_USEC", "100000");
  vars.Set("WATCHDOG_PID", "1");  // the watchdog belongs to another process
  auto serve = env.Start();
  ASSERT_NE(serve, nullptr);
  int pings = 0;
  ASSERT_TRUE(sock.WaitFor("READY=1", 30s, &pings));
  EXPECT_FALSE(sock.WaitFor("never", 500ms, &pings));
  EXPECT_EQ(pings, 0);
  serve->Signal(SIGTERM);
  EXPECT_TRUE(sock.WaitFor("STOPPING=1", 10s));
  EXPECT_TRUE(serve->Wait(20s).has_value());
}

}  // namespace
}  // namespace mirn::testsupport
