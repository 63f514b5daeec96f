#include "common/base/json.hpp"

#include <gtest/gtest.h>

namespace mirn::base {
namespace {

using nlohmann::json;

struct Record {
  std::string name;
  std::optional<int64_t> count;
  std::optional<Timestamp> at;
};

// Members are read in the order of these calls, not in document order: {"count":1.5,"name":"n"}
// still sets the name before the count fails. The error is returned by value because the reader
// ends here.
std::optional<Error> Read(const json& doc, Record& r) {
  JSONReader reader(doc);
  reader.Text("name", r.name);
  reader.Int("count", r.count);
  reader.Time("at", r.at);
  return reader.err();
}

TEST(JSONReaderTest, FirstWrongMemberStopsTheReading) {
  struct Case {
    const char* doc;
    std::string want_err;  // "" when the read succeeds
    std::string want_name;
    bool want_count;
  } cases[] = {
      {R"({})", "", "keep", false},
      {R"({"name":null,"count":null,"at":null})", "", "keep", false},
      {R"({"name":"n","count":7,"at":"2030-01-02T03:04:05Z"})", "", "n", true},
      {R"({"name":1,"count":"x"})", "member \"name\" is not a string", "keep", false},
      {R"({"name":"n","count":18446744073709551615})", "member \"count\" is not a 64-bit integer", "n", false},
      {R"({"count":1.5,"name":"n"})", "member \"count\" is not a 64-bit integer", "n", false},
      {R"({"at":5})", "member \"at\" is not an RFC 3339 time string", "keep", false},
  };
  for (const auto& c : cases) {
    // "keep" stays in place when the name is absent, null or of the wrong type.
    Record r{"keep", std::nullopt, std::nullopt};
    auto err = Read(json::parse(c.doc), r);
    EXPECT_EQ(err ? err->message() : "", c.want_err) << c.doc;
    EXPECT_EQ(r.name, c.want_name) << c.doc;
    EXPECT_EQ(r.count.has_value(), c.want_count) << c.doc;
  }
  // A bad time names its member and keeps the parser's reason as the cause.
  Record r;
  auto err = Read(json::parse(R"({"at":"yesterday"})"), r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("member \"at\": ")) << err->message();
  EXPECT_TRUE(err->cause().has_value());
}

TEST(JSONWriterTest, WritesMembersInOrderAndLeavesOutAbsentOnes) {
  std::string out;
  JSONWriter w(out);
  // The explicit std::string picks the overload; a bare literal converts equally well to the
  // optional one and would be ambiguous.
  w.Text("a", std::string("x\"y"));
  w.Text("absent", std::optional<std::string>());
  w.Int("n", -3);
  w.Int("none", std::optional<int64_t>());
  w.Raw("raw", R"({"k":[1]})");
  w.End();
  EXPECT_EQ(out, R"({"a":"x\"y","n":-3,"raw":{"k":[1]}})");
  EXPECT_EQ(json::parse(out)["raw"]["k"][0], 1);
}

// Depth and values as a parse would find them; brackets and commas inside
// strings (escaped quotes included) are text.
TEST(JSONShapeTest, DepthAndValuesOutsideStrings) {
  struct Case {
    std::string text;
    int depth;
    size_t values;
  } cases[] = {
      {"", 0, 0},
      {"5", 0, 0},
      {"[1,2,3]", 1, 3},
      {R"({"a":[1,{"b":2}],"c":"[[[,,,"})", 3, 5},
      {R"(["a\"[,", "]"])", 1, 2},
      {std::string(100000, '[') + std::string(100000, ']'), 100000, 100000},
      {"[" + std::string(1000, ',') + "]", 1, 1001},
      {"[[[", 3, 3},
  };
  for (const auto& c : cases) {
    JSONShape shape = ScanJSONShape(c.text);
    EXPECT_EQ(shape.depth, c.depth) << c.text.substr(0, 40);
    EXPECT_EQ(shape.values, c.values) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace mirn::base
