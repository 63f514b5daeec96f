/*
 * Handles the text of the NATS client protocol without touching a socket: server addresses are
 * read from URLs, received bytes become operations, and outgoing publishes are appended to a
 * caller's string. Parser::Feed collects bytes and calls Next until no whole operation is left;
 * each one goes to the sink, and a partial one waits for more data. For a publish, one of the head
 * functions announces the payload size, and AppendPayload has to follow with exactly that many
 * bytes.
 */
#include "common/natsbus/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/base/text.hpp"
#include "common/net/address.hpp"

namespace mirn::natsbus {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kHeaderVersion = "NATS/1.0";
// Largest message the parser accepts from a server.
constexpr uint64_t kMaxMessageBytes = 256u << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a control line into its space-separated words (at most `max`).
size_t SplitWords(std::string_view line, std::string_view* words, size_t max) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Too many words give max + 1, with the first `max` still filled in. So an INFO line, whose
    // JSON may hold spaces, keeps a usable first word.
    if (n == max) return max + 1;
    words[n++] = line.substr(start, i - start);
  }
  return n;
}

bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

void AppendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, size_t(end - digits));
}

// Names are compared exactly, case included. A repeated name adds its value to the existing entry,
// so entries keep the order in which names first appeared.
void AddHeader(Headers& h, std::string_view name, std::string_view value) {
  for (auto& [n, values] : h) {
    if (n == name) {
      values.emplace_back(value);
      return;
    }
  }
  h.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
}

}  // namespace

std::string ServerAddr::URL() const {
  return (tls ? "tls://" : "nats://") + net::JoinHostPort(host, port);
}

base::Result<ServerAddr> ParseServerURL(std::string_view url) {
  ServerAddr a;
  std::string_view rest = Trim(url);
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, p);
    if (scheme == "tls") {
      a.tls = true;
    } else if (scheme != "nats") {
      return base::Fail("unsupported url scheme " + std::string(scheme) + " in " + std::string(url));
    }
    rest.remove_prefix(p + 3);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last @ counts, so a password may hold one. The first colon then ends the user name:
  // "bob:a:b" is user bob with password a:b. Without a colon the whole part is a token.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      a.user = base::PercentDecode(info.substr(0, colon));
      a.pass = base::PercentDecode(info.substr(colon + 1));
    } else {
      a.token = base::PercentDecode(info);
    }
  }
  std::string_view port;
  // Brackets mark an IPv6 host, whose own colons would otherwise be taken for the one before the
  // port. After the closing bracket only a colon with the port, or nothing, may follow.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid url " + std::string(url));
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
    else if (!rest.empty()) return base::Fail("invalid url " + std::string(url));
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    a.host = std::string(rest);
  }
  if (a.host.empty()) return base::Fail("invalid url " + std::string(url) + ": no host");
  if (!port.empty()) {
    uint64_t n = 0;
    // The range is tested before the cast to 16 bits, which would turn 65537 into 1. An empty
    // port, as in "host:", is accepted and leaves the preset value.
    if (!ParseUint(port, n) || n == 0 || n > 65535) {
      return base::Fail("invalid url " + std::string(url) + ": bad port");
    }
    a.port = uint16_t(n);
  }
  return a;
}

// Empty entries are skipped, so a trailing comma does no harm, but one bad entry fails the whole
// list. The split comes first, so a comma inside a password has to be written as %2C.
base::Result<std::vector<ServerAddr>> ParseServerList(std::string_view urls) {
  std::vector<ServerAddr> out;
  while (!urls.empty()) {
    size_t comma = urls.find(',');
    std::string_view one = Trim(urls.substr(0, comma));
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
    if (one.empty()) continue;
    auto a = ParseServerURL(one);
    if (!a) return base::Fail(a.error());
    out.push_back(std::move(*a));
  }
  if (out.empty()) return base::Fail("no server url given");
  return out;
}

base::Result<ServerInfo> ParseInfo(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid INFO from the server");
  ServerInfo info;
  if (auto it = j.find("max_payload"); it != j.end() && it->is_number_integer()) {
    info.max_payload = it->get<int64_t>();
  }
  if (auto it = j.find("tls_required"); it != j.end() && it->is_boolean()) info.tls_required = it->get<bool>();
  if (auto it = j.find("headers"); it != j.end() && it->is_boolean()) info.headers = it->get<bool>();
  if (auto it = j.find("nonce"); it != j.end() && it->is_string()) info.nonce = it->get<std::string>();
  if (auto it = j.find("connect_urls"); it != j.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_string()) info.connect_urls.push_back(u.get<std::string>());
    }
  }
  return info;
}

// Next only moves pos_. The consumed bytes are removed once, after the loop, so a burst of small
// messages does not shift the buffer for each of them, and views into it hold while the loop runs.
base::Status Parser::Feed(std::string_view data, const Sink& sink) {
  buf_.append(data);
  for (;;) {
    auto more = Next(sink);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
  }
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
  }
  pos_ = 0;
  return {};
}

base::Result<bool> Parser::Next(const Sink& sink) {
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  size_t eol = avail.find(kCRLF);
  if (eol == std::string_view::npos) {
    if (avail.size() > kMaxLine) return base::Fail("nats protocol error: control line too long");
    return false;
  }
  std::string_view line = avail.substr(0, eol);
  std::string_view words[6];
  size_t n = SplitWords(line, words, 6);
  if (n == 0) return base::Fail("nats protocol error: empty line");
  std::string_view op = words[0];
  ServerOp out;

  if (base::EqualFold(op, "MSG") || base::EqualFold(op, "HMSG")) {
    const bool with_headers = op.size() == 4;
    // MSG subject sid [reply] size / HMSG subject sid [reply] hdr_size size
    const size_t base_words = with_headers ? 5 : 4;
    if (n != base_words && n != base_words + 1) {
      return base::Fail("nats protocol error: " + std::string(line.substr(0, 64)));
    }
    uint64_t sid = 0, hdr = 0, total = 0;
    bool ok = ParseUint(words[2], sid);
    size_t next = 3;
    if (n == base_words + 1) out.reply = words[next++];
    if (with_headers) ok = ok && ParseUint(words[next++], hdr);
    ok = ok && ParseUint(words[next], total);
    // The total counts the header block too, so hdr cannot exceed it. The cap also keeps the sum
    // below from overflowing.
    if (!ok || hdr > total || total > kMaxMessageBytes) {
      return base::Fail("nats protocol error: " + std::string(line.substr(0, 64)));
    }
    // Control line, its CRLF, the body and a final CRLF. "MSG a 1 5" has 9 characters, so with its
    // 5-byte body 18 bytes are needed. Until they are there pos_ stays put, and the next Feed
    // parses the line again.
    size_t need = eol + 2 + size_t(total) + 2;
    if (avail.size() < need) return false;
    std::string_view body = avail.substr(eol + 2, size_t(total));
    if (avail.substr(eol + 2 + size_t(total), 2) != kCRLF) {
      return base::Fail("nats protocol error: message not terminated");
    }
    out.kind = ServerOp::Kind::Msg;
    out.subject = words[1];
    out.sid = sid;
    out.headers = body.substr(0, size_t(hdr));
    out.payload = body.substr(size_t(hdr));
    pos_ += need;
    sink(out);
    return true;
  }

  if (base::EqualFold(op, "PING")) {
    out.kind = ServerOp::Kind::Ping;
  } else if (base::EqualFold(op, "PONG")) {
    out.kind = ServerOp::Kind::Pong;
  } else if (base::EqualFold(op, "+OK")) {
    out.kind = ServerOp::Kind::Ok;
  } else if (base::EqualFold(op, "-ERR")) {
    out.kind = ServerOp::Kind::Err;
    std::string_view text = Trim(line.substr(4));
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    out.text = text;
  } else if (base::EqualFold(op, "INFO")) {
    out.kind = ServerOp::Kind::Info;
    out.text = Trim(line.substr(4));
  } else {
    return base::Fail("nats protocol error: unknown operation " + std::string(op.substr(0, 16)));
  }
  pos_ += eol + 2;
  sink(out);
  return true;
}

// A first line "NATS/1.0 404 No Messages" becomes Status 404 and Description "No Messages". A
// block that does not start with the version yields no headers; a line without a colon, or with
// nothing before it, is skipped.
Headers ParseHeaders(std::string_view block) {
  Headers out;
  size_t eol = block.find(kCRLF);
  std::string_view first = block.substr(0, eol);
  if (!first.starts_with(kHeaderVersion)) return out;
  std::string_view status = Trim(first.substr(kHeaderVersion.size()));
  if (!status.empty()) {
    size_t sp = status.find(' ');
    AddHeader(out, "Status", status.substr(0, sp));
    if (sp != std::string_view::npos && !Trim(status.substr(sp)).empty()) {
      AddHeader(out, "Description", Trim(status.substr(sp)));
    }
  }
  if (eol == std::string_view::npos) return out;
  std::string_view rest = block.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find(kCRLF);
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    AddHeader(out, line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return out;
}

// The subject goes unquoted into a control line, where a space or line break would end it. The
// cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be negative and
// refused.
bool ValidPublishSubject(std::string_view subject) {
  if (subject.empty()) return false;
  for (char c : subject) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool ValidSubscribeSubject(std::string_view subject) {
  if (!ValidPublishSubject(subject)) return false;
  if (subject.front() == '.' || subject.back() == '.') return false;
  return subject.find("..") == std::string_view::npos;
}

// A CR or LF would end the header line early and turn the rest of the value into a line of its
// own. The empty case returns first because an empty view may hold a null pointer, which memchr
// must not get.
bool BadHeaderText(std::string_view text) {
  // memchr is vectorised; a bearer token is about a kilobyte.
  if (text.empty()) return false;
  return std::memchr(text.data(), '\r', text.size()) != nullptr ||
         std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// Has to match byte for byte what AppendHpubLine and AppendHeader write. Name "A" with value "b":
// 8 + 2 for the version line, 1 + 2 + 1 + 2 for the header, 2 for the closing empty line, 18 in
// all.
size_t HeaderBlockSize1(std::string_view name, std::string_view value) {
  return kHeaderVersion.size() + 2 + name.size() + 2 + value.size() + 2 + 2;
}

size_t HeaderBlockSize(const Headers& headers) {
  size_t n = kHeaderVersion.size() + 2 + 2;
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) n += name.size() + 2 + v.size() + 2;
  }
  return n;
}

void AppendPubHead(std::string& out, std::string_view subject, size_t payload_size) {
  out.append("PUB ");
  out.append(subject);
  out.push_back(' ');
  AppendNumber(out, payload_size);
  out.append(kCRLF);
}

namespace {
// Writes the control line and the version line that opens the header block. The second number
// counts headers and payload together: 18 header bytes and 5 of payload give "18 23".
void AppendHpubLine(std::string& out, std::string_view subject, size_t hdr, size_t payload) {
  out.append("HPUB ");
  out.append(subject);
  out.push_back(' ');
  AppendNumber(out, hdr);
  out.push_back(' ');
  AppendNumber(out, hdr + payload);
  out.append(kCRLF);
  out.append(kHeaderVersion);
  out.append(kCRLF);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append(kCRLF);
}
}  // namespace

// A name with several values becomes one header line per value, just as HeaderBlockSize counts
// them. The empty line at the end closes the block, and the payload must come next.
void AppendHpubHead(std::string& out, std::string_view subject, const Headers& headers, size_t payload_size) {
  AppendHpubLine(out, subject, HeaderBlockSize(headers), payload_size);
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) AppendHeader(out, name, v);
  }
  out.append(kCRLF);
}

void AppendHpub1Head(std::string& out, std::string_view subject, std::string_view name, std::string_view value,
                     size_t payload_size) {
  AppendHpubLine(out, subject, HeaderBlockSize1(name, value), payload_size);
  AppendHeader(out, name, value);
  out.append(kCRLF);
}

// The closing CRLF is not part of the size announced in the head.
void AppendPayload(std::string& out, std::string_view payload) {
  out.append(payload);
  out.append(kCRLF);
}

}  // namespace mirn::natsbus
