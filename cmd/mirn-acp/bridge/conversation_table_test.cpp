/*
 * Exercises the table through its public methods, with a fresh table in each test: sessions
 * changing owner, a conversation not marked extended, and the stash's replacement and eviction.
 * OwnerOrStash doubles as the probe for ownership, but it stores a describing update when the
 * session has no owner, so tool_start is the kind to probe with when nothing may be left behind.
 */
#include "cmd/mirn-acp/bridge/conversation_table.hpp"

#include <gtest/gtest.h>

namespace mirn::cmd {
namespace {

acp::UpdatePayload Kind(std::string kind, std::string title = "") {
  return acp::UpdatePayload{.Kind = std::move(kind), .Title = std::move(title)};
}

TEST(ConversationTableTest, ASessionBelongsToOneConversationAtATime) {
  ConversationTable t;
  t.MarkExtended("a");
  t.MarkExtended("b");
  EXPECT_FALSE(t.Session("a"));
  t.Bind("a", "s1");
  EXPECT_EQ(t.Session("a"), "s1");
  EXPECT_EQ(t.OwnerOrStash("s1", Kind("mode")), "a");
  t.Bind("b", "s1");  // opened in another conversation
  EXPECT_FALSE(t.Session("a"));
  EXPECT_EQ(t.OwnerOrStash("s1", Kind("mode")), "b");
  t.Bind("b", "s2");  // b goes on in another session: s1 is nobody's
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("tool_start")));
  t.Unbind("a", "s2");  // not a's: nothing changes
  EXPECT_EQ(t.Session("b"), "s2");
  t.Unbind("b", "s2");
  EXPECT_FALSE(t.Session("b"));
}

TEST(ConversationTableTest, AProtocolOneConversationLeavesNothing) {
  ConversationTable t;
  // Without MarkExtended, Bind returns before touching either map, so s1 gets no owner.
  EXPECT_TRUE(t.Bind("old", "s1").empty());
  EXPECT_FALSE(t.Session("old"));
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("tool_start")));
  t.MarkExtended("old");  // it asks from now on
  t.Bind("old", "s1");
  EXPECT_EQ(t.OwnerOrStash("s1", Kind("commands")), "old");
}

TEST(ConversationTableTest, WhatDescribesAnUnclaimedSessionIsKeptLatestFirst) {
  ConversationTable t;
  t.MarkExtended("a");
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("commands", "first")));
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("tool_start")));  // what a session did is not kept
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("mode")));
  EXPECT_FALSE(t.OwnerOrStash("s1", Kind("commands", "second")));
  auto kept = t.Bind("a", "s1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Kind, "commands");
  EXPECT_EQ(kept[0].Title, "second") << "the latest of a kind";
  EXPECT_EQ(kept[1].Kind, "mode");
  // Binding the same pair again keeps the ownership; only the stash has been emptied by the first
  // call.
  EXPECT_TRUE(t.Bind("a", "s1").empty()) << "handed over once";
}

TEST(ConversationTableTest, TheKeptSessionsAreBounded) {
  ConversationTable t;
  t.MarkExtended("a");
  // The bound is inclusive, so 65 sessions, s0 to s64, meet a limit of 64 and just s0 is evicted.
  for (size_t i = 0; i <= kMaxStashedSessions; ++i) (void)t.OwnerOrStash("s" + std::to_string(i), Kind("commands"));
  EXPECT_TRUE(t.Bind("a", "s0").empty()) << "the oldest went";
  EXPECT_EQ(t.Bind("a", "s1").size(), 1u);
  // The last session stashed must survive the eviction that its own arrival caused.
  EXPECT_EQ(t.Bind("a", "s" + std::to_string(kMaxStashedSessions)).size(), 1u);
}

}  // namespace
}  // namespace mirn::cmd
