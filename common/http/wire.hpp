// HTTP/1.1 message framing on one connection: the request head as bytes,
// and the response's status line, headers and body read with bounded sizes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/http/http.hpp"
#include "common/net/stream.hpp"

namespace mirn::http {

// The largest status line + header block (and trailer block) accepted.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// The largest chunk-size line (size and extensions) accepted.
inline constexpr size_t kMaxChunkLine = 4 << 10;

// Buffered reading from a stream, bound to one context.
class Reader {
 public:
  Reader(net::Stream& stream, const base::Context& ctx) : stream_(stream), ctx_(ctx) {}

  // The next line without its CR LF (a bare LF also ends a line). Fails when
  // the line with its end would exceed `limit` bytes or the peer closes first.
  base::Result<std::string> ReadLine(size_t limit);
  // Appends up to `n` bytes (at least 1) to `out`; returns 0 when the peer closed.
  base::Result<size_t> ReadSome(std::string& out, size_t n);
  // Bytes received but not yet consumed.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // Reads more from the stream; 0 when the peer closed.
  base::Result<size_t> fill();

  net::Stream& stream_;
  base::Context ctx_;
  std::string buf_;
  size_t pos_ = 0;
};

// The status line and headers of one response.
struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  bool http10 = false;  // "HTTP/1.0"
};

// Checks a method and header fields so that none can break the request head.
base::Status ValidateRequest(std::string_view method, const Headers& headers);

// "METHOD target HTTP/1.1", the given header lines, and the blank line.
std::string FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers);

// Reads one status line and header block, using at most `*budget` bytes
// (reduced by what was read).
base::Result<ResponseHead> ReadResponseHead(Reader& r, size_t* budget);

// Reads the body that `head` announces into `out`, stopping at `max_body`
// bytes (the rest is not read). `no_body` is set for answers to HEAD.
base::Status ReadBody(Reader& r, const ResponseHead& head, bool no_body, size_t max_body, std::string& out);

}  // namespace mirn::http
