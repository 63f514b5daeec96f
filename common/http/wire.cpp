/*
 * Turns a request into header bytes and parses an HTTP/1.x response from a byte stream. A caller
 * checks the method and fields, formats the head, then reads the response head and after it the
 * body from one and the same Reader, whose buffer may already hold body bytes when the head ends.
 * The body's framing is chosen from the status and the parsed headers. Sizes are bounded
 * throughout: lines by a limit, header blocks by a budget that shrinks line by line, and bodies by
 * a cap that cuts them without an error.
 */
#include "common/http/wire.hpp"

#include <algorithm>
#include <cctype>

#include "common/base/text.hpp"

namespace mirn::http {

namespace {

// Serves both as the size of one stream read and as the number of consumed bytes at which the
// buffer is compacted.
constexpr size_t kReadChunk = 16 << 10;

// ReadLine reports these two conditions as sentinels so that callers can tell them apart with
// base::Is and word the message for the part being read.
const base::Error ErrClosed = base::Error::Sentinel("unexpected EOF");
const base::Error ErrLineTooLong = base::Error::Sentinel("line too long");

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A short, quoted excerpt of a hostile line for an error text.
std::string Excerpt(std::string_view s) { return base::Quote(s.substr(0, 64)); }

// Reads header lines up to the blank line, within `*budget` bytes.
base::Status ReadHeaderLines(Reader& r, size_t* budget, Headers& headers, std::string_view what) {
  // Once the budget is down to 0, ReadLine(0) fails as too long, which is what ends an endless
  // header block. The charge is the line plus two bytes for CR LF. A line ended by a bare LF used
  // one less, so the charge can exceed what is left: with 10 left, 9 characters and LF pass but
  // cost 11. The std::min keeps the unsigned budget from wrapping.
  for (;;) {
    auto line = r.ReadLine(*budget);
    if (!line) {
      if (base::Is(line.error(), ErrLineTooLong)) {
        return base::Fail(std::string(what) + " exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
      }
      if (base::Is(line.error(), ErrClosed)) return base::Fail("connection closed inside the " + std::string(what));
      return base::Fail(line.error());
    }
    *budget -= std::min(*budget, line->size() + 2);
    if (line->empty()) return {};
    if ((*line)[0] == ' ' || (*line)[0] == '\t') {
      // An obsolete continuation line: part of the previous value.
      if (!headers.empty()) headers.back().second.append(" ").append(Trim(*line));
      continue;
    }
    size_t colon = line->find(':');
    // Lines without a colon, or whose name is not a token (such as "Name : x", with its space),
    // are skipped rather than failing the response.
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(*line).substr(0, colon);
    if (!IsToken(name)) continue;
    headers.emplace_back(std::string(name), std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }
}

// All values of `name`, joined by ", ".
std::string JoinedValues(const Headers& headers, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!base::EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The Content-Length of `headers`: -1 when absent, an error when malformed
// or when several values disagree.
base::Result<long long> ContentLength(const Headers& headers) {
  long long length = -1;
  std::string all = JoinedValues(headers, "Content-Length");
  if (all.empty()) return length;
  std::string_view rest = all;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view v = Trim(rest.substr(0, comma));
    // Eighteen digits stay below the long long maximum of about 9.2e18, so std::stoll cannot
    // throw. Repeated equal values are accepted: "5, 5" gives 5, while "5, 6" conflicts and "5,"
    // fails on its empty last item.
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::Fail("invalid Content-Length " + Excerpt(all));
    }
    long long n = std::stoll(std::string(v));
    if (length >= 0 && n != length) return base::Fail("conflicting Content-Length values " + Excerpt(all));
    length = n;
    if (comma == std::string_view::npos) return length;
    rest.remove_prefix(comma + 1);
  }
}

base::Status ReadFixed(Reader& r, long long length, size_t max_body, std::string& out) {
  // The length must not be negative here, since the cast would make it huge; ReadBody calls this
  // only for 0 or more.
  size_t want = std::min(static_cast<unsigned long long>(length), static_cast<unsigned long long>(max_body));
  // The announced length is only a claim, so at most 1 MiB is reserved up front and the string
  // grows with the data that really arrives.
  out.reserve(std::min(want, size_t(1) << 20));
  while (out.size() < want) {
    auto n = r.ReadSome(out, want - out.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      return base::Fail("connection closed after " + std::to_string(out.size()) + " of " + std::to_string(length) +
                        " body bytes");
    }
  }
  return {};
}

// Here the peer's close is the normal end of the body, so a body cut short by a lost connection
// that reads as a close looks complete.
base::Status ReadUntilClose(Reader& r, size_t max_body, std::string& out) {
  while (out.size() < max_body) {
    auto n = r.ReadSome(out, std::min(max_body - out.size(), kReadChunk));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
  }
  return {};
}

// The size of a chunk-size line ("1a;ext=x"), or -1 when malformed.
long long ChunkSize(std::string_view line) {
  std::string_view digits = Trim(line.substr(0, line.find(';')));
  // Fifteen hex digits are 60 bits, so the sum below cannot overflow or turn negative and be
  // mistaken for -1. "1a" gives 1 * 16 + 10 = 26.
  if (digits.empty() || digits.size() > 15) return -1;
  long long n = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    n = n * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return n;
}

base::Status ReadChunked(Reader& r, size_t max_body, std::string& out) {
  auto closed = [] { return base::Fail("connection closed inside the chunked body"); };
  for (;;) {
    auto line = r.ReadLine(kMaxChunkLine);
    if (!line) {
      if (base::Is(line.error(), ErrClosed)) return closed();
      if (base::Is(line.error(), ErrLineTooLong)) return base::Fail("chunk size line too long");
      return base::Fail(line.error());
    }
    long long size = ChunkSize(*line);
    if (size < 0) return base::Fail("malformed chunk size line " + Excerpt(*line));
    if (size == 0) {
      Headers trailers;
      // Trailers get a fresh budget of their own; they are parsed only to find the closing blank
      // line and are then dropped.
      size_t budget = kMaxHeaderBytes;
      return ReadHeaderLines(r, &budget, trailers, "trailers");
    }
    // With max_body 100, 90 bytes held and a chunk of 26, room is 10 and goal is 100. The function
    // then returns with 16 bytes of the chunk unread, so the Reader is left in the middle of the
    // body.
    size_t room = max_body - out.size();
    size_t take = static_cast<unsigned long long>(size) < room ? size_t(size) : room;
    size_t goal = out.size() + take;
    while (out.size() < goal) {
      auto n = r.ReadSome(out, goal - out.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) return closed();
    }
    if (out.size() == max_body) return {};  // cut here; the rest is not needed
    // The CR LF that follows a chunk's data reads as an empty line; anything else means the size
    // did not match the data.
    auto end = r.ReadLine(kMaxChunkLine);
    if (!end) return base::Is(end.error(), ErrClosed) ? closed() : base::Fail("malformed chunk end");
    if (!end->empty()) return base::Fail("malformed chunk end " + Excerpt(*end));
  }
}

}  // namespace

base::Result<size_t> Reader::fill() {
  // Consumed bytes are dropped only when nothing is left or a full read's worth has piled up, so
  // that short lines do not each move the rest of the buffer.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= kReadChunk)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = stream_.Read(ctx_, buf_.data() + old, kReadChunk);
  // Shrinks to what arrived, on failure too; otherwise Buffered() would count filler bytes as
  // received data.
  buf_.resize(old + (n ? *n : 0));
  return n;
}

base::Result<std::string> Reader::ReadLine(size_t limit) {
  // Counted from pos_, not from the start of the buffer, so it stays valid when fill() compacts.
  // Bytes already searched are not searched again.
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      if (nl + 1 - pos_ > limit) return base::Fail(ErrLineTooLong);
      std::string line = buf_.substr(pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = nl + 1;
      return line;
    }
    // With `limit` bytes held and no LF among them, the line and its end must exceed the limit, so
    // there is no need to read on.
    if (Buffered() >= limit) return base::Fail(ErrLineTooLong);
    scanned = Buffered();
    auto n = fill();
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrClosed);
  }
}

// Makes at most one stream read, and only when the buffer is empty, so it may return fewer than
// `n` bytes and callers loop. An `n` of 0 would return 0 and look like a close.
base::Result<size_t> Reader::ReadSome(std::string& out, size_t n) {
  if (Buffered() == 0) {
    auto got = fill();
    if (!got || *got == 0) return got;
  }
  size_t take = std::min(n, Buffered());
  out.append(buf_, pos_, take);
  pos_ += take;
  return take;
}

base::Status ValidateRequest(std::string_view method, const Headers& headers) {
  if (!IsToken(method)) return base::Fail("invalid method " + base::Quote(method));
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) return base::Fail("invalid header field name " + base::Quote(name));
    // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
    // would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail("invalid header field value for " + base::Quote(name));
    }
  }
  return {};
}

// Copies its arguments unchecked, so ValidateRequest has to accept the method and headers first.
std::string FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  return head;
}

base::Result<ResponseHead> ReadResponseHead(Reader& r, size_t* budget) {
  auto line = r.ReadLine(*budget);
  if (!line) {
    if (base::Is(line.error(), ErrClosed)) {
      // A failed ReadLine consumes nothing, so an empty buffer means that no byte of a reply came.
      return base::Fail(r.Buffered() == 0 ? "empty reply from server" : "connection closed inside the status line");
    }
    if (base::Is(line.error(), ErrLineTooLong)) {
      return base::Fail("response headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    return base::Fail(line.error());
  }
  *budget -= std::min(*budget, line->size() + 2);

  // "HTTP/1.1 200 OK": version, three digits, then an optional reason.
  const std::string& s = *line;
  // The size test comes first because it guards the indexing: "HTTP/1.1 200" is 12 characters,
  // with the minor version at 7, a space at 8 and the status at 9 to 11.
  bool ok = s.size() >= 12 && s.starts_with("HTTP/1.") && std::isdigit(static_cast<unsigned char>(s[7])) &&
            s[8] == ' ' && (s.size() == 12 || s[12] == ' ');
  for (size_t i = 9; ok && i < 12; ++i) ok = std::isdigit(static_cast<unsigned char>(s[i]));
  // Refusing a leading zero keeps the status within 100 to 999.
  if (!ok || s[9] == '0') return base::Fail("malformed HTTP status line " + Excerpt(s));

  ResponseHead head;
  head.http10 = s[7] == '0';
  head.status = std::stoi(s.substr(9, 3));
  if (s.size() > 13) head.reason = s.substr(13);
  if (auto st = ReadHeaderLines(r, budget, head.headers, "response headers"); !st) return base::Fail(st.error());
  return head;
}

// `out` should be empty on entry, because the readers measure progress and the cap by its total
// size. Transfer-Encoding is looked at before Content-Length, which is then ignored, even if
// malformed.
base::Status ReadBody(Reader& r, const ResponseHead& head, bool no_body, size_t max_body, std::string& out) {
  if (no_body || head.status / 100 == 1 || head.status == 204 || head.status == 304) return {};
  std::string coding = JoinedValues(head.headers, "Transfer-Encoding");
  if (!coding.empty()) {
    // Only the last coding decides the framing: "gzip, chunked" is read as chunks, and the gzip
    // data lands in `out` still compressed. Without a comma, rfind gives npos, and npos + 1 wraps
    // to 0, taking the whole value.
    std::string last = Lower(Trim(std::string_view(coding).substr(coding.rfind(',') + 1)));
    if (last == "chunked") return ReadChunked(r, max_body, out);
    return ReadUntilClose(r, max_body, out);
  }
  auto length = ContentLength(head.headers);
  if (!length) return base::Fail(length.error());
  if (*length >= 0) return ReadFixed(r, *length, max_body, out);
  return ReadUntilClose(r, max_body, out);
}

}  // namespace mirn::http
