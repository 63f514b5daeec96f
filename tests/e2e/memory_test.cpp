// What one large message costs the real binary, and that it is given back:
// a 12 MB envelope nested six million levels deep from the bus, and five
// 20 MiB lines from the agent. The peak above the idle bridge and what
// stays taken after a later turn are held to the figures docs/SECURITY.md
// gives, with some room for the allocator (printed always; not held under
// a sanitizer, which makes every allocation larger).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/bridge_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/proc_watch.hpp"
#include "tests/support/sanitizers.hpp"

namespace mirn::testsupport {
namespace {

using namespace std::chrono_literals;

// A prompt envelope of about `bytes` bytes whose payload holds one member
// nested as deep as the size allows.
std::string DeepPrompt(const std::string& turn, size_t bytes) {
  const size_t depth = bytes / 2;
  return R"({"message_id":"m-)" + turn + R"(","turn_id":")" + turn +
         R"(","type":"prompt","payload":{"question":"q","x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}}";
}

TEST(Memory, ALargeMessageCostsItsBoundAndIsGivenBack) {
  struct Case {
    std::string name;
    long max_peak_kib;  // above the idle bridge
    // Sends the large message(s); the turn "big" ends with a result.
    std::function<void(BridgeEnv&)> send;
  };
  const Case cases[] = {
      {"a 12 MB envelope nested six million levels deep", 48 << 10,
       [](BridgeEnv& env) {
         ASSERT_TRUE(env.bus().PublishCore(base::Context::Background(), "mirn.acp.u1.b1.c1.input",
                                           DeepPrompt("big", 12u << 20), nullptr));
       }},
      {"five 20 MiB lines from the agent", 84 << 10,
       [](BridgeEnv& env) { env.SendPrompt("c1", "big", "huge 20\nhuge 20\nhuge 20\nhuge 20\nhuge 20\nsay done"); }},
      {"a 20 MiB line from the agent nested ten million levels deep", 96 << 10,
       [](BridgeEnv& env) { env.SendPrompt("c1", "big", "deep 20\nsay done"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir conf;
    WriteFile(conf / "nats.conf", "max_payload: 16777216\n");
    BridgeEnv env(BusSetup{{"-c", conf / "nats.conf"}, "", ""});
    env.WriteConfig(BridgeEnv::RoughAgentYaml());
    auto child = env.StartServing();
    ASSERT_TRUE(child);
    // An ordinary turn first: the idle figure includes the agent's start.
    env.SendPrompt("warm", "w0", "say warm");
    ASSERT_FALSE(env.WaitResult("w0", 30s).is_null());
    const ProcStatus before = ReadProcStatus(child->pid());
    c.send(env);
    ASSERT_FALSE(env.WaitResult("big", 120s).is_null()) << ReadFile(env.logPath());
    env.SendPrompt("after", "a0", "say after");
    ASSERT_FALSE(env.WaitResult("a0", 60s).is_null());
    const ProcStatus after = ReadProcStatus(child->pid());
    const long peak = after.hwm_kib - before.rss_kib, kept = after.rss_kib - before.rss_kib;
    std::printf("%s: bridge RSS %ld KiB idle, peak %ld KiB (+%ld), %ld KiB after (+%ld)\n", c.name.c_str(),
                before.rss_kib, after.hwm_kib, peak, after.rss_kib, kept);
    if (!kUnderSanitizer) {
      EXPECT_LT(peak, c.max_peak_kib);
      EXPECT_LT(kept, 4 << 10) << "the message's memory stays taken";
    }
    Terminate(*child);
  }
}

}  // namespace
}  // namespace mirn::testsupport
