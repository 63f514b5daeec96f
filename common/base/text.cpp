#include "common/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mirn::base {

namespace {

const char kHex[] = "0123456789abcdef";

// `n` must be a nonzero result of UTF8SequenceLength for the same position, as nothing is checked
// here. For C3 A9 it computes (0x03 << 6) | 0x29 = 0xE9.
uint32_t DecodeAt(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return uint32_t(uint8_t(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x >= 'A' && x <= 'Z') x = uint8_t(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = uint8_t(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t UTF8SequenceLength(std::string_view s, size_t i) {
  // Past the end this gives -1, which fails each range test below, so a truncated sequence counts
  // as invalid without reading beyond the text.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? uint8_t(s[i + k]) : -1; };
  auto cont = [&](size_t k) {
    int c = at(k);
    return c >= 0x80 && c <= 0xBF;
  };
  int c = at(0);
  if (c < 0) return 0;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would be an overlong form of a code point under U+0800.
  if (c == 0xE0) return (at(1) >= 0xA0 && at(1) <= 0xBF && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  // The limit of 9F keeps out the surrogates: ED A0 80 would be U+D800.
  if (c == 0xED) return (at(1) >= 0x80 && at(1) <= 0x9F && cont(2)) ? 3 : 0;
  // F0 needs at least 90 to reach U+10000, and F4 below allows at most 8F, which ends at U+10FFFF.
  if (c == 0xF0) return (at(1) >= 0x90 && at(1) <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (at(1) >= 0x80 && at(1) <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

size_t PlainJSONRunEnd(std::string_view s, size_t i) {
  // Eight bytes at a time while none of them is special: a byte with its
  // top bit set, below 0x20, or equal to '"' or '\\'. The word tests may
  // stop early (never late); the byte loop then decides.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    uint64_t w;
    // memcpy allows any alignment, and byte order does not matter because the tests only ask
    // whether some lane is special.
    std::memcpy(&w, s.data() + i, 8);
    // Subtracting 0x20 sets the top bit of a lane below 0x20, as in 0x1F - 0x20 = 0xFF. A borrow
    // may flag the next lane as well, but only when a lower one was really a control byte.
    const bool high_or_control = ((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh)) != 0;
    if (high_or_control || HasZeroByte(w ^ ('"' * kOnes)) || HasZeroByte(w ^ ('\\' * kOnes))) break;
    i += 8;
  }
  // Handles the last bytes short of a word, and finds the exact position inside a word that
  // stopped the loop above.
  while (i < s.size()) {
    unsigned char c = uint8_t(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t start = i;
    i = PlainJSONRunEnd(s, i);
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = uint8_t(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SequenceLength(s, i);
      // Only the bad byte is replaced, so what follows is examined afresh: in "a\xC3(b" the "("
      // survives.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// The byte value of the escape at text[i] that JSON or a URL uses for one
// ASCII byte, and the escape's length: \/ \" \\ \b \f \n \r \t, \uNNNN below 0080,
// %XX (hex digits of either case), '+' for a space. Length 0: no escape.
struct Escaped {
  unsigned char byte = 0;
  size_t length = 0;
};

Escaped EscapeAt(std::string_view text, size_t i) {
  const size_t left = text.size() - i;
  auto hex2 = [&](size_t at) -> int {
    const int hi = HexDigitValue(text[at]), lo = HexDigitValue(text[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  if (text[i] == '%' && left >= 3) {
    if (int v = hex2(i + 1); v >= 0) return {uint8_t(v), 3};
  }
  if (text[i] == '+') return {' ', 1};
  if (text[i] != '\\' || left < 2) return {};
  switch (text[i + 1]) {
    case '/': return {'/', 2};
    case '"': return {'"', 2};
    case '\\': return {'\\', 2};
    case 'b': return {'\b', 2};
    case 'f': return {'\f', 2};
    case 'n': return {'\n', 2};
    case 'r': return {'\r', 2};
    case 't': return {'\t', 2};
    case 'u':
      if (left >= 6 && text[i + 2] == '0' && text[i + 3] == '0') {
        if (int v = hex2(i + 4); v >= 0 && v < 0x80) return {uint8_t(v), 6};
      }
      return {};
    default: return {};
  }
}

// The length of the text from text[i] on that spells `secret`, each of its
// bytes as it is or escaped (EscapeAt), in any mix; 0 when it does not.
size_t SpelledAt(std::string_view text, size_t i, std::string_view secret) {
  const size_t start = i;
  for (char want : secret) {
    if (i >= text.size()) return 0;
    if (text[i] == want) {
      ++i;
      continue;
    }
    const Escaped e = EscapeAt(text, i);
    if (e.length == 0 || e.byte != uint8_t(want)) return 0;
    i += e.length;
  }
  return i - start;
}

// One pass over `text` that stops once the excerpt is full: a 16 MiB body
// costs no more than a short one. At every position the longest spelling
// of a secret that starts there, if any, is replaced; other bytes are
// copied. A secret shorter than kMinMaskedSecret is replaced only where it
// is the whole text.
template <typename List>
std::string MaskAndCut(std::string_view text, const List& secrets, size_t max_bytes) {
  for (std::string_view secret : secrets) {
    if (!secret.empty() && secret.size() < kMinMaskedSecret && text == secret) text = kSecretMask;
  }
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 4);
  size_t i = 0;
  while (i < text.size() && out.size() <= max_bytes) {
    size_t matched = 0;
    for (std::string_view secret : secrets) {
      if (secret.size() < kMinMaskedSecret) continue;
      const char c = text[i];
      if (c != secret[0] && c != '\\' && c != '%' && c != '+') continue;
      matched = std::max(matched, SpelledAt(text, i, secret));
    }
    if (matched > 0) {
      out += kSecretMask;
      i += matched;
    } else {
      out.push_back(text[i++]);
    }
  }
  if (i == text.size() && out.size() <= max_bytes) return out;
  // Back off to the start of a UTF-8 sequence so the excerpt stays valid
  // where the text was.
  size_t cut = std::min(max_bytes, out.size());
  while (cut > 0 && cut < out.size() && (uint8_t(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "...";
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets, size_t max_bytes) {
  return MaskAndCut(text, secrets, max_bytes);
}

std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets, size_t max_bytes) {
  return MaskAndCut(text, secrets, max_bytes);
}

namespace {

// Appends `s` with what a terminal would act on escaped; with `quoting`,
// also '"' and '\\' (the inside of Quote's quotes).
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = uint8_t(s[i]);
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += quoting ? "\\\"" : "\""; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = DecodeAt(s, i, n);
    // C1 controls, the invisible format characters (the bidirectional
    // marks, embeddings and isolates among them, which reorder the text
    // that follows on a terminal) and private-use code points are escaped.
    bool printable = !(cp >= 0x80 && cp <= 0x9F) && cp != 0xAD && cp != 0x061C && !(cp >= 0x200B && cp <= 0x200F) &&
                     !(cp >= 0x2028 && cp <= 0x202E) && !(cp >= 0x2060 && cp <= 0x206F) && cp != 0xFEFF &&
                     !(cp >= 0xE000 && cp <= 0xF8FF);
    if (printable) {
      out.append(s.data() + i, n);
    } else {
      char buf[16];
      if (cp > 0xFFFF) {
        snprintf(buf, sizeof buf, "\\U%08x", cp);
      } else {
        snprintf(buf, sizeof buf, "\\u%04x", cp);
      }
      out += buf;
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceLength(s, i);
    // `i` is inside the text, so 0 can only mean an invalid sequence, not the end.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      // U+FFFD takes three bytes in place of one, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" stays as it is. Decoded bytes are not
    // scanned again: "%2541" gives "%41". The result may hold any byte, NUL included.
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit digits, the highest first. One or
// two leftover bytes give two or three digits, and `pad` fills up to four: the single byte 0x01
// gives digits 0 and 16, so "AQ==" with padding and "AQ" without.
std::string EncodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    // No mask is needed, as `v` has at most 24 bits.
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t left = data.size() - i;
  if (left == 0) return out;
  uint32_t v = uint32_t(uint8_t(data[i])) << 16;
  if (left == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (left == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - left, '=');
  return out;
}

}  // namespace

std::string Base64(std::string_view data) {
  return EncodeBase64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view data) {
  return EncodeBase64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace mirn::base
