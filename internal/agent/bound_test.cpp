/*
 * Checks that an oversized update is cut to its byte budget and stays valid JSON, and that one
 * which cannot be cut far enough is reported. CutBytes and Kept take a cut text apart again, so
 * the tests can compare what was kept with what the marker says is gone.
 */
#include "internal/agent/bound.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirn::agent {
namespace {

using nlohmann::json;

// The number in the marker at the end of `text`, or -1 when there is none.
long CutBytes(const std::string& text) {
  // The search runs from the end because the text itself may hold the same words. The 6 skips
  // "[cut: ", and stol stops at the space after the digits, so "[cut: 120 bytes not shown]" gives
  // 120.
  const size_t at = text.rfind("[cut: ");
  if (at == std::string::npos || !text.ends_with(" bytes not shown]")) return -1;
  return std::stol(text.substr(at + 6));
}

// What is left of `text` before its marker.
std::string Kept(const std::string& text) { return text.substr(0, text.rfind(CutMarker(size_t(CutBytes(text))))); }

acp::UpdatePayload ToolEnd(std::string output, std::string raw_output) {
  acp::UpdatePayload u{.Kind = "tool_end", .ToolCallID = "t1", .Status = "completed"};
  u.Content.push_back({.Type = "text", .Text = std::move(output)});
  u.RawOutput = std::move(raw_output);
  return u;
}

TEST(BoundUpdateTest, AnUpdateThatFitsIsUnchanged) {
  acp::UpdatePayload u = ToolEnd("ok", R"({"exit_code":0})");
  const std::string before = acp::ToJSON(u);
  // The budget equals the size exactly, the largest update that needs no cut.
  ASSERT_TRUE(BoundUpdate(u, before.size()));
  EXPECT_EQ(acp::ToJSON(u), before);
}

TEST(BoundUpdateTest, TheLongTextIsCutToWhatFitsAndTheShortOnesStayWhole) {
  for (size_t budget : {size_t(300), size_t(4096), size_t(100000)}) {
    acp::UpdatePayload u = ToolEnd(std::string(1000000, 'o'), R"({"exit_code":0})");
    u.Title = "Run the tests";
    ASSERT_TRUE(BoundUpdate(u, budget)) << budget;
    const std::string encoded = acp::ToJSON(u);
    EXPECT_LE(encoded.size(), budget);
    // Each further byte of cap adds about one byte of JSON here, as 'o' needs no escaping, so the
    // largest cap that fits must land near the budget.
    EXPECT_GT(encoded.size(), budget - 40) << "cut to the budget, not far below it";
    const std::string& text = u.Content[0].Text;
    EXPECT_EQ(Kept(text).size() + size_t(CutBytes(text)), 1000000u) << "the marker counts what is gone";
    EXPECT_EQ(u.Title, "Run the tests");
    EXPECT_EQ(u.RawOutput, R"({"exit_code":0})");
  }
}

TEST(BoundUpdateTest, CutsFallOnCharacterBoundariesAndRawJSONBecomesAString) {
  // Two-byte characters in a diff and raw input that is a large object.
  acp::UpdatePayload u{.Kind = "tool_update", .ToolCallID = "t2"};
  std::string accents;
  for (int i = 0; i < 50000; ++i) accents += "é";
  u.Content.push_back({.Type = "diff", .Path = "/w/a.txt", .NewText = accents});
  // nlohmann::json sorts object keys, so the dump starts with content although file_path is
  // written first; the prefix checked below relies on that.
  json input = {{"file_path", "/w/a.txt"}, {"content", std::string(80000, 'x')}};
  u.RawInput = input.dump();
  ASSERT_TRUE(BoundUpdate(u, 20000));
  const std::string encoded = acp::ToJSON(u);
  EXPECT_LE(encoded.size(), 20000u);
  json back = json::parse(encoded);  // valid JSON, valid UTF-8
  EXPECT_EQ(Kept(u.Content[0].NewText).size() % 2, 0u) << "no character is split";
  ASSERT_TRUE(back["raw_input"].is_string()) << "a cut JSON value is shown as text";
  EXPECT_TRUE(back["raw_input"].get<std::string>().starts_with(R"({"content":"xxx)"));
  EXPECT_GT(CutBytes(back["raw_input"].get<std::string>()), 0);
}

TEST(BoundUpdateTest, AnUpdateThatCannotFitSaysSo) {
  acp::UpdatePayload u = ToolEnd(std::string(5000, 'o'), "");
  // Even with the cuttable texts at a cap of 0, these 500 bytes alone exceed the budget of 200.
  u.ToolCallID = std::string(500, 'i');  // not a text that is cut
  auto st = BoundUpdate(u, 200);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("update of ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" bytes does not fit in 200 bytes")) << st.error().message();
}

}  // namespace
}  // namespace mirn::agent
