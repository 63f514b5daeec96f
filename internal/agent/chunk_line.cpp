/*
 * Decodes one exact JSON shape in a single pass over the line and gives up with false at the first
 * thing that does not fit. Scanner moves a cursor and reads tokens, ReadObject uses it to walk one
 * object and hands each value to a callback, and ParseMessageChunkLine nests such callbacks, one
 * for each object level. A failed read does not put the cursor back, so one false has to end the
 * whole parse, and the outputs may by then be partly written.
 */
#include "internal/agent/chunk_line.hpp"

#include <cstdint>

#include "common/base/text.hpp"

namespace mirn::agent {

namespace {

// A minimal reader for one exact JSON shape; see ParseMessageChunkLine.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Lit(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }
  // A JSON string, decoded into `out`.
  bool String(std::string& out) {
    Space();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    out.clear();
    // Each round copies a run of plain bytes at once, then handles the byte that stopped it: the
    // closing quote, a raw control byte (not allowed in JSON), a multi-byte sequence or an escape.
    for (;;) {
      size_t start = i_;
      i_ = base::PlainJSONRunEnd(s_, i_);
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = base::UTF8SequenceLength(s_, i_);
        if (n == 0) return false;
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      if (!Escape(out)) return false;
    }
  }
  // A JSON string as a view: into the line itself when the string has no
  // escape or non-ASCII byte (keys and values of this shape always), else
  // decoded into `scratch`.
  bool StringView(std::string_view& out, std::string& scratch) {
    Space();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = i_ + 1;
    const size_t end = base::PlainJSONRunEnd(s_, start);
    // The view is taken only if the plain run reaches the closing quote. Otherwise `i_` still
    // stands on the opening quote, so String can read the same string again from its start.
    if (end < s_.size() && s_[end] == '"') {
      out = s_.substr(start, end - start);
      i_ = end + 1;
      return true;
    }
    if (!String(scratch)) return false;
    // This view lasts only until `scratch` is written again.
    out = scratch;
    return true;
  }
  // A string that must equal `want`.
  bool StringIs(std::string& scratch, std::string_view want) {
    std::string_view v;
    return StringView(v, scratch) && v == want;
  }

 private:
  bool Hex4(uint32_t& v) {
    // All four digits must be there before the loop, which reads without further bounds checks.
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!Hex4(cp)) return false;
    // A low surrogate counts only as the second half of a pair, so one on its own is invalid.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    // Written as UTF-8 in one to four bytes; 0xE9, for example, takes two, C3 A9.
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Reads an object whose members are all named in `names` (each at most
// once), calling `member(index)` at each value; false on anything else.
template <size_t N, typename F>
bool ReadObject(Scanner& sc, std::string& key, const std::string_view (&names)[N], F member) {
  // `seen` keeps one bit for each name, so N must stay within its width.
  static_assert(N <= 8);
  unsigned seen = 0;
  if (!sc.Lit('{')) return false;
  if (sc.Lit('}')) return seen == (1u << N) - 1;
  do {
    std::string_view name;
    if (!sc.StringView(name, key) || !sc.Lit(':')) return false;
    // The name becomes an index before `member` runs, because `name` may be a view of `key`, and
    // reading the value may overwrite that buffer.
    size_t k = 0;
    while (k < N && names[k] != name) ++k;
    if (k == N || (seen & (1u << k))) return false;
    seen |= 1u << k;
    if (!member(k)) return false;
  } while (sc.Lit(','));
  // Every name must have been seen: with three names `seen` has to be 7.
  return sc.Lit('}') && seen == (1u << N) - 1;
}

}  // namespace

// Members may come in any order within their object. The lambdas are defined from the innermost
// object outwards, since each refers to the one before it. The caller may use `session_id` and
// `text` only after true.
bool ParseMessageChunkLine(std::string_view line, std::string& session_id, std::string& text, std::string& key) {
  static constexpr std::string_view kTop[] = {"jsonrpc", "method", "params"};
  static constexpr std::string_view kParams[] = {"sessionId", "update"};
  static constexpr std::string_view kUpdate[] = {"sessionUpdate", "content"};
  static constexpr std::string_view kContent[] = {"type", "text"};
  Scanner sc(line);
  std::string& value = key;  // the key is no longer needed once its value is read
  auto content = [&](size_t k) { return k == 0 ? sc.StringIs(value, "text") : sc.String(text); };
  auto update = [&](size_t k) {
    return k == 0 ? sc.StringIs(value, "agent_message_chunk") : ReadObject(sc, key, kContent, content);
  };
  auto params = [&](size_t k) { return k == 0 ? sc.String(session_id) : ReadObject(sc, key, kUpdate, update); };
  auto top = [&](size_t k) {
    switch (k) {
      case 0: return sc.StringIs(value, "2.0");
      case 1: return sc.StringIs(value, "session/update");
      default: return ReadObject(sc, key, kParams, params);
    }
  };
  // Anything but white space after the closing brace makes the line unfit for this reader.
  return ReadObject(sc, key, kTop, top) && sc.AtEnd();
}

}  // namespace mirn::agent
