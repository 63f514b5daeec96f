/*
 * Checks the timestamp functions through their text form and through shifts by a duration: parsed
 * text must format back in its shortest form, and malformed text must be refused.
 */
#include "common/base/timestamp.hpp"

#include <gtest/gtest.h>

namespace mirn::base {
namespace {

TEST(TimestampTest, ZeroTimeIsDefaultAndFormatsWithZ) {
  Timestamp t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(FormatRFC3339(t), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimestampTest, RoundTripsKeepFractionAndOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-05-01T10:00:00.500000000+02:00", "2024-05-01T10:00:00.5+02:00"},
      {"2024-05-01T10:00:00.000000001-05:30", "2024-05-01T10:00:00.000000001-05:30"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
  // Different offsets, one instant: 10:00 minus two hours is 08:00 UTC.
  auto a = ParseRFC3339("2024-05-01T10:00:00+02:00");
  auto b = ParseRFC3339("2024-05-01T08:00:00Z");
  EXPECT_TRUE(a->SameInstant(*b));
}

// The entries cover absent parts, wrong separators, out-of-range fields (2023 has no 29 February),
// an empty fraction and trailing text.
TEST(TimestampTest, RejectsMalformedText) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z", "2023-02-29T10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimestampTest, AddCarriesNanoseconds) {
  // 900 ms plus 200 ms is 1100 ms: one second carries and 100 ms stay.
  Timestamp t{100, 900000000, 3600};
  Timestamp u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.unix_seconds, 101);
  EXPECT_EQ(u.nanos, 100000000);
  EXPECT_EQ(u.offset_seconds, 3600);
  // A whole negative second leaves a remainder of 0, so only the seconds change.
  Timestamp v = t.Add(std::chrono::milliseconds(-1000));
  EXPECT_EQ(v.unix_seconds, 99);
  EXPECT_EQ(v.nanos, 900000000);
}

}  // namespace
}  // namespace mirn::base
