// serve under a service manager: the notify datagrams it sends on
// $NOTIFY_SOCKET (READY=1, WATCHDOG=1, STOPPING=1) and when it sends them.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/notify_socket.hpp"

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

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
