#include "common/base/text.hpp"

#include <gtest/gtest.h>

namespace mirn::base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"work", "\"work\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xff\xfe", R"("\xff\xfe")"},                                         // invalid UTF-8, byte by byte
      {"\xe2\x82", R"("\xe2\x82")"},                                         // truncated sequence
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable Unicode kept
      {"\xc2\x85", R"("\u0085")"},                                           // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                                       // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

// Foreign text for a terminal: nothing it would act on stays raw, and the
// rest reads as written (quotes and backslashes are not doubled).
TEST(PrintableTest, EscapesWhatATerminalActsOn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nats-server \"eu\" C:\\x", "nats-server \"eu\" C:\\x"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\a)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},  // 8-bit CSI
      {"\xff", R"(\xff)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Bidirectional isolates, the Arabic letter mark and the invisible
      // operators: text that reorders or hides what follows it.
      {"\xe2\x81\xa6x\xe2\x81\xa9", R"(\u2066x\u2069)"},
      {"\xe2\x81\xa7\xe2\x81\xa8", R"(\u2067\u2068)"},
      {"\xd8\x9c\xe2\x81\xa0\xe2\x81\xaf", R"(\u061c\u2060\u206f)"},
      {"\xe2\x81\x9f\xe2\x81\xb0", "\xe2\x81\x9f\xe2\x81\xb0"},  // U+205F and U+2070 are shown
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << Quote(c.in);
}

TEST(AsciiLowerTest, LowersOnlyAsciiLetters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Application/JSON; Charset=UTF-8", "application/json; charset=utf-8"},
      {"@[`{AZaz09", "@[`{azaz09"},                          // the bytes around A-Z and a-z stay
      {"\xC3\x84RGER \xC3\x96L", "\xC3\x84rger \xC3\x96l"},  // UTF-8 bytes (Ä, Ö) untouched
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLower(c.in), c.want) << Quote(c.in);
}

TEST(JSONStringTest, EscapesAndReplacesInvalidUTF8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x00", 2), R"("\u0001\u0000")"},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xc3(b", "\"a\xef\xbf\xbd(b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate half: invalid
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace mirn::base

namespace mirn::base {
namespace {

// The run scanner reads eight bytes at a time: a special byte must end the
// run exactly where it stands, in every lane of a word and in the tail.
TEST(PlainJSONRunTest, EndsAtTheFirstSpecialByteWhereverItStands) {
  const char specials[] = {'"', '\\', '\0', '\x01', '\x1f', '\n', '\x80', '\xc3', '\xff'};
  for (size_t len = 0; len <= 24; ++len) {
    const std::string plain(len, 'a');
    EXPECT_EQ(PlainJSONRunEnd(plain, 0), len);
    for (size_t at = 0; at < len; ++at) {
      for (char special : specials) {
        std::string s = plain;
        s[at] = special;
        EXPECT_EQ(PlainJSONRunEnd(s, 0), at) << "len " << len << ", byte " << int(uint8_t(special)) << " at " << at;
        if (at > 0) {
          EXPECT_EQ(PlainJSONRunEnd(s, at - 1), at);
        }
      }
    }
  }
  // Bytes next to the specials' values pass: space, '!', '#', '[', ']', DEL.
  const std::string near = " !#[]\x7f ~0123456789";
  EXPECT_EQ(PlainJSONRunEnd(near, 0), near.size());
}

TEST(ToValidUTF8, ReplacesEachBadByteAndKeepsValidText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace mirn::base

namespace mirn::base {
namespace {

TEST(MaskSecretsTest, MasksEveryOccurrenceThenCuts) {
  const std::string token = "eyJ.secret-access.sig";
  const std::string refresh = "rt-0123456789";
  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"no secret", "plain error", 300, "plain error"},
      {"every occurrence", "Bearer " + token + " / " + token, 300, "Bearer [redacted] / [redacted]"},
      {"both secrets", refresh + "," + token, 300, "[redacted],[redacted]"},
      {"cut after masking", "x" + token + "yyyyyyyy", 12, "x[redacted]y..."},
      // Cut in the middle of where the token stood: only the mask is cut,
      // never a prefix of the token left behind.
      {"secret across the cut", "abc" + token, 8, "abc[reda..."},
      {"cut at a UTF-8 boundary", "ab\xc3\xa9xyz", 3, "ab..."},
      {"mask text itself kept", "[redacted] stays", 300, "[redacted] stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, {token, refresh, ""}, c.max), c.want) << c.name;
}

TEST(MaskSecretsTest, SecretThatContainsTheMaskDoesNotLoop) {
  EXPECT_EQ(MaskSecrets("a[redacted]b[redacted]", {"[redacted]"}), "a[redacted]b[redacted]");
  EXPECT_EQ(MaskSecrets("xxxxxxxxxxxxxxxx", {"xxxxxxxx"}), "[redacted][redacted]");
}

// A server may echo a token in its own encoding: JSON escapes ("\/" for
// '/', \uNNNN for any ASCII byte) and percent-encoding, byte by byte in any
// mix. No spelling leaves the token, or most of it, in the text.
TEST(MaskSecretsTest, MasksTheEscapedAndEncodedForms) {
  const std::string token = "ab/cd+ef gh\"ij";
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"as it is", "x " + token + " y", "x [redacted] y"},
      {"JSON-escaped", R"({"error":"bad ab\/cd+ef gh\"ij"})", R"({"error":"bad [redacted]"})"},
      {"every byte as \\uNNNN",
       R"(\u0061\u0062\u002F\u0063\u0064\u002b\u0065\u0066\u0020\u0067\u0068\u0022\u0069\u006A)", "[redacted]"},
      {"percent-encoded", "token=ab%2Fcd%2Bef+gh%22ij&x=1", "token=[redacted]&x=1"},
      {"percent-encoded, lower case", "ab%2fcd%2bef%20gh%22ij", "[redacted]"},
      {"a mix", R"(ab\/cd%2B\u0065f gh\"ij)", "[redacted]"},
      {"a near miss stays", R"(ab\/cd+ef gh\"iX)", R"(ab\/cd+ef gh\"iX)"},
      {"an escape of something else stays", R"(\n%41\u00e9\/)", R"(\n%41\u00e9\/)"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, {token}), c.want) << c.name;
}

// A secret too short to be one is not masked inside other text, which it
// would damage ("R" in every word of an error); as the whole text it is.
TEST(MaskSecretsTest, ShortSecretMaskedOnlyAsTheWholeText) {
  const struct {
    std::string text, secret, want;
  } cases[] = {
      {"Refresh token Rejected", "R", "Refresh token Rejected"},
      {"R", "R", "[redacted]"},
      {"a 1234567 b", "1234567", "a 1234567 b"},
      {"a 12345678 b", "12345678", "a [redacted] b"},
      {"1234567", "1234567", "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text, {c.secret}), c.want) << c.text;
  EXPECT_EQ(MaskSecrets("R", {"R"}, 4), "[red...");
}

TEST(MaskSecretsTest, LongBodyIsBoundedByDefault) {
  const std::string body(16 << 20, 'b');
  const std::string out = MaskSecrets(body, {});
  EXPECT_EQ(out.size(), kErrorExcerptMax + 3);
}

}  // namespace
}  // namespace mirn::base
