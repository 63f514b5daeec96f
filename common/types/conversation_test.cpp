#include "common/types/conversation.hpp"

#include <gtest/gtest.h>

namespace mirn::types {
namespace {

TEST(ConversationRecordsTest, CreateRequestWritesOnlyPresentMembersInOrder) {
  ConversationCreateRequest req;
  req.ACPBridge = "bridge-1";
  req.Type = "acp";
  EXPECT_EQ(ToJSON(req), R"({"type":"acp","acp_bridge":"bridge-1"})");
  req.ACPBridge = "";
  EXPECT_EQ(ToJSON(req), R"({"type":"acp","acp_bridge":""})");
  EXPECT_EQ(ToJSON(ConversationCreateRequest{}), "{}");

  ConversationCreateRequest full{"doc", "m", "acp", "host", "b", "/w", "s", "w", ConversationSeed{7, "hi"}};
  const std::string text = ToJSON(full);
  EXPECT_EQ(text, R"({"primary_document_id":"doc","mode":"m","type":"acp","host":"host","acp_bridge":"b",)"
                  R"("acp_cwd":"/w","acp_session_id":"s","worker_id":"w","seed":{"finding_id":7,"text":"hi"}})");
  auto back = DecodeConversationCreateRequest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJSON(*back), text);
}

TEST(ConversationRecordsTest, ListAnswers) {
  for (const char* empty : {"{}", R"({"conversations":null})", R"({"conversations":[]})", "null"}) {
    auto list = DecodeConversationList(empty);
    ASSERT_TRUE(list) << empty;
    EXPECT_TRUE(list->Conversations.empty()) << empty;
  }
  auto list = DecodeConversationList(R"({"conversations":[
      {"id":"c1","type":null,"acp_bridge":"b","updated_at":"2024-05-01T10:00:00Z","turn_count":3,"extra":[1]},
      {"id":"c2","type":"acp","pinned_at":"2024-05-01T10:00:00.25+02:00","name":null}]})");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Conversations.size(), 2u);
  const auto& a = list->Conversations[0];
  EXPECT_FALSE(a.Type.has_value());
  EXPECT_EQ(a.ACPBridge, "b");
  EXPECT_EQ(a.TurnCount, 3);
  const auto& b = list->Conversations[1];
  EXPECT_EQ(b.Type, "acp");
  EXPECT_FALSE(b.ACPBridge.has_value());
  EXPECT_FALSE(b.Name.has_value());
  ASSERT_TRUE(b.PinnedAt.has_value());
  EXPECT_EQ(base::FormatRFC3339(*b.PinnedAt), "2024-05-01T10:00:00.25+02:00");
  EXPECT_TRUE(b.UpdatedAt.IsZero());
}

TEST(ConversationRecordsTest, WrongTypesFailTheWholeAnswer) {
  for (const char* bad :
       {R"({"conversations":[{"id":"c1","type":5}]})", R"({"conversations":{}})",
        R"({"conversations":[{"turn_count":"3"}]})", R"({"conversations":[{"turn_count":1.5}]})",
        R"({"conversations":[{"updated_at":"yesterday"}]})", R"({"conversations":[7]})", "[]", "", "{"}) {
    EXPECT_FALSE(DecodeConversationList(bad)) << bad;
  }
  EXPECT_EQ(DecodeConversationList("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeConversationList(R"({"conversations":[{"type":5}]})").error().message(),
            "member \"type\" is not a string");
}

TEST(ConversationRecordsTest, CreatedAnswer) {
  auto c = DecodeConversationCreated(
      R"({"id":"conv-1","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:01Z","type":"acp","x":{}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ID, "conv-1");
  EXPECT_EQ(c->Type, "acp");
  EXPECT_FALSE(c->Mode.has_value());
  EXPECT_FALSE(DecodeConversationCreated(R"({"id":1})"));
  EXPECT_FALSE(DecodeConversationCreated(R"({"id":"x","created_at":"2024-05-01"})"));
}

}  // namespace
}  // namespace mirn::types
