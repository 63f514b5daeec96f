/*
 * Checks which request bodies ask for a protocol, and the exact bytes of the extended answer with
 * and without an agent name. The full answer is also decoded and encoded again to show that
 * nothing is lost.
 */
#include "common/acp/discover.hpp"

#include <gtest/gtest.h>

namespace mirn::acp {
namespace {

TEST(DiscoverRequestTest, OnlyAnIntegerProtocolAsks) {
  // In the last case the nested "protocol":1 must be ignored, as only members of the outer object
  // count, which gives 3.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {"ping", 0},
      {"null", 0},
      {"{}", 0},
      {"[2]", 0},
      {R"({"protocol":"2"})", 0},
      {R"({"protocol":2.5})", 0},
      {R"({"protocol":2})", 2},
      {R"({"other":{"protocol":1},"protocol":3})", 3},
  };
  for (const auto& [body, protocol] : cases) EXPECT_EQ(ReadDiscoverRequest(body).Protocol, protocol) << body;
}

TEST(ExtendedBridgeInfoTest, TodaysMembersThenTheExtensions) {
  ExtendedBridgeInfo info;
  info.Bridge = {"b", "claude", "h", "/w", "npx"};
  info.Agent = {"claude-agent-acp", "Claude Code", "0.117.1"};
  // Audio, and Resume below, stay unset and must still be written as false.
  info.Prompt = {.Image = true, .EmbeddedContext = true};
  info.Session = {.Load = true, .List = true, .Close = true};
  const std::string today = ToJSON(info.Bridge);
  const std::string want =
      R"({"bridge_id":"b","profile":"claude","host":"h","default_cwd":"/w","agent":"npx","protocol":2,)"
      R"("extensions":["updates","control","attachments"],"agent_info":{"name":"claude-agent-acp","title":"Claude Code","version":"0.117.1"},)"
      R"("prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},)"
      R"("session_capabilities":{"load":true,"list":true,"resume":false,"close":true}})";
  EXPECT_EQ(ToJSON(info), want);
  // Without its closing brace, today's answer must be the exact start of the extended one.
  EXPECT_EQ(want.substr(0, today.size() - 1), today.substr(0, today.size() - 1));

  ExtendedBridgeInfo back;
  ASSERT_TRUE(FromJSON(want, back));
  EXPECT_EQ(ToJSON(back), want);

  // An agent that gave no name: no agent_info; the capabilities are always there.
  ExtendedBridgeInfo bare;
  // The empty host, directory and agent must drop out of the bridge's part.
  bare.Bridge = {"b", "p", "", "", ""};
  EXPECT_EQ(ToJSON(bare),
            R"({"bridge_id":"b","profile":"p","protocol":2,"extensions":["updates","control","attachments"],)"
            R"("prompt_capabilities":{"image":false,"audio":false,"embedded_context":false},)"
            R"("session_capabilities":{"load":false,"list":false,"resume":false,"close":false}})");
}

}  // namespace
}  // namespace mirn::acp
