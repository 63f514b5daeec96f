/*
 * Pins down the exact subject texts, the parser's accepted shape and the characters refused in a
 * bridge token. It needs no server, since these are pure string functions.
 */
#include "common/natsbus/subjects.hpp"

#include <gtest/gtest.h>

namespace mirn::natsbus {
namespace {

TEST(SubjectsTest, ParseACPSubject) {
  struct Case {
    std::string subject, family;
    bool ok;
    std::string user, bridge, conversation;
  };
  // A refused subject must leave the three IDs empty as well as ok false, so nothing half-parsed
  // gets out. The rows vary one thing at a time: family, token count, fixed words, letter case,
  // and each middle token empty in turn.
  const Case cases[] = {
      {"mirn.acp.u1.b1.c1.input", "input", true, "u1", "b1", "c1"},
      {"mirn.acp.u1.b1.c1.result", "result", true, "u1", "b1", "c1"},
      {"mirn.acp.u1.b1.c1.input", "result", false, "", "", ""},
      {"mirn.acp.u1.b1.input", "input", false, "", "", ""},
      {"mirn.acp.u1.b1.c1.x.input", "input", false, "", "", ""},
      {"other.acp.u1.b1.c1.input", "input", false, "", "", ""},
      {"mirn.acpx.u1.b1.c1.input", "input", false, "", "", ""},
      {"mirn.acp.u1..c1.input", "input", false, "", "", ""},
      {"mirn.acp..b1.c1.input", "input", false, "", "", ""},
      {"mirn.acp.u1.b1..input", "input", false, "", "", ""},
      {"Mirn.acp.u1.b1.c1.input", "input", false, "", "", ""},
      {"mirn.acp.u1.b1.c1.input.", "input", false, "", "", ""},
      {"", "input", false, "", "", ""},
      {"mirn.acp.*.>.c 1.input", "input", true, "*", ">", "c 1"},  // no checks beyond the shape
  };
  for (const Case& c : cases) {
    ParsedSubject p = ParseACPSubject(c.subject, c.family);
    EXPECT_EQ(p.ok, c.ok) << c.subject;
    EXPECT_EQ(p.UserID, c.user) << c.subject;
    EXPECT_EQ(p.BridgeID, c.bridge) << c.subject;
    EXPECT_EQ(p.ConversationID, c.conversation) << c.subject;
  }
}

TEST(SubjectsTest, ValidBridgeID) {
  // The empty string, then one value for each refused character.
  for (std::string bad : {"", "a.b", "a b", "a*", "a>", "a\tb", "a\rb", "a\nb"})
    EXPECT_FALSE(ValidBridgeID(bad)) << bad;
  // The last value shows that bytes outside ASCII are accepted.
  for (std::string good : {"claude-dev-box", "a", "Work_1", "x-\xc3\xa9"}) EXPECT_TRUE(ValidBridgeID(good)) << good;
}

TEST(SubjectsTest, Builders) {
  EXPECT_EQ(InputSubject("u1", "claude-dev-box"), "mirn.acp.u1.claude-dev-box.*.input");
  EXPECT_EQ(PingSubject("u1", "claude-dev-box"), "mirn.acp.u1.claude-dev-box.ping");
  EXPECT_EQ(DiscoverSubject("u1"), "mirn.acp.u1.discover");
  EXPECT_EQ(ResultSubject("u1", "claude-dev-box", "c9"), "mirn.acp.u1.claude-dev-box.c9.result");
  // Round trip: what ResultSubject builds, the parser must accept under the family "result" and
  // return the same conversation.
  auto p = ParseACPSubject(ResultSubject("u1", "b", "c9"), "result");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ConversationID, "c9");
}

}  // namespace
}  // namespace mirn::natsbus
