// The NATS client protocol as text: server addresses, the server's INFO, the
// operations the server sends (parsed incrementally from a byte stream), and
// the publish line written straight into an output buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.hpp"
#include "common/natsbus/publish.hpp"

namespace mirn::natsbus {

inline constexpr uint16_t kDefaultPort = 4222;

// One server of the pool, from a URL such as "nats://user:pass@host:4222",
// "tls://host", "host:port" or "host".
struct ServerAddr {
  std::string host;
  uint16_t port = kDefaultPort;
  bool tls = false;
  std::string user, pass, token;  // from the URL's user information
  bool implicit = false;           // learnt from the server, not configured

  // "nats://host:port" or "tls://host:port", without user information.
  std::string URL() const;
};

// Parses one URL; fails with a message naming what is wrong.
base::Result<ServerAddr> ParseServerURL(std::string_view url);
// Parses a comma-separated list of URLs (at least one).
base::Result<std::vector<ServerAddr>> ParseServerList(std::string_view urls);

// The parts of the server's INFO the client uses.
struct ServerInfo {
  int64_t max_payload = 1 << 20;
  bool tls_required = false;
  bool headers = false;
  std::string nonce;
  std::vector<std::string> connect_urls;  // "host:port"
};
base::Result<ServerInfo> ParseInfo(std::string_view json);

// One operation from the server. The views point into the parser's buffer
// and are valid only during the callback.
struct ServerOp {
  enum class Kind { Msg, Info, Ping, Pong, Ok, Err };
  Kind kind = Kind::Ok;
  std::string_view subject;
  std::string_view reply;
  uint64_t sid = 0;
  std::string_view headers;  // the raw header block of an HMSG, else empty
  std::string_view payload;
  std::string_view text;  // INFO's JSON or -ERR's message
};

// Turns the bytes the server sends, in pieces of any size, into operations.
class Parser {
 public:
  using Sink = std::function<void(const ServerOp&)>;

  // Longest control line accepted (an INFO listing many servers is long).
  static constexpr size_t kMaxLine = 1 << 20;

  // Takes the next bytes and calls `sink` for every operation they
  // complete. Fails on a malformed line; the parser is then unusable.
  base::Status Feed(std::string_view data, const Sink& sink);

 private:
  // Parses operations from `buf_` at `pos_`; false when more bytes are needed.
  base::Result<bool> Next(const Sink& sink);

  std::string buf_;
  size_t pos_ = 0;
};

// Parses a received header block ("NATS/1.0[ status [description]]\r\n"
// then "Name: value" lines). A status line adds "Status" and, when given,
// "Description" entries. Malformed lines are skipped.
Headers ParseHeaders(std::string_view block);

// Checks a subject to publish to: not empty, no white space or control bytes.
bool ValidPublishSubject(std::string_view subject);
// Checks a subject to subscribe to: also no empty token.
bool ValidSubscribeSubject(std::string_view subject);

// A message goes out as its head, then AppendPayload. The heads: "PUB
// subject len\r\n"; the HPUB line with the "NATS/1.0" header block of
// `headers`; the same with exactly one header, without a header map.
void AppendPubHead(std::string& out, std::string_view subject, size_t payload_size);
void AppendHpubHead(std::string& out, std::string_view subject, const Headers& headers, size_t payload_size);
void AppendHpub1Head(std::string& out, std::string_view subject, std::string_view name, std::string_view value,
                     size_t payload_size);
// The payload and the "\r\n" that ends the message.
void AppendPayload(std::string& out, std::string_view payload);

// Size of the header block AppendHpubHead writes, and of the one-header block.
size_t HeaderBlockSize(const Headers& headers);
size_t HeaderBlockSize1(std::string_view name, std::string_view value);

// True when a header name or value would break the header block.
bool BadHeaderText(std::string_view text);

}  // namespace mirn::natsbus
