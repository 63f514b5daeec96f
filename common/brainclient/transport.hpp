// The HTTP layer under every backend call: builds a JSON request against a
// base URL, lets an authorizer put the bearer token on it, sends it, and
// turns the answer into decoded JSON or a worded error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/http/http.hpp"
#include "common/usersession/tokensource.hpp"

namespace mirn::brainclient {

// "mirn-brain: unauthorized"; errors for status 401 wrap it.
extern const base::Error ErrUnauthorized;

// An answer with an unexpected status; find it with base::As<HTTPError>.
// Its message is "mirn-brain returned HTTP <Status>: <Body>".
struct HTTPError {
  int Status = 0;
  // An excerpt of the answer body: at most base::kErrorExcerptMax bytes,
  // every token of the request masked. A server may echo what it was sent,
  // the Authorization header included, and a body may be megabytes long.
  std::string Body;
};

// Prepares a request before it is sent (in practice: sets a header).
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Status Authorize(http::Request& req) = 0;
};

// A plain function used as an Authorizer.
class AuthorizerFunc : public Authorizer {
 public:
  explicit AuthorizerFunc(std::function<base::Status(http::Request&)> fn) : fn_(std::move(fn)) {}
  base::Status Authorize(http::Request& req) override { return fn_(req); }

 private:
  std::function<base::Status(http::Request&)> fn_;
};

// Sets "Authorization: Bearer <access token>" from `ts` on every request,
// and names the token's access and refresh tokens as the request's secrets;
// a failing source gives "acquire bearer token: <error>".
std::shared_ptr<Authorizer> TokenSource(std::shared_ptr<usersession::TokenSource> ts);

// Encodes the record sent as a request body as JSON.
using BodyEncoder = std::function<base::Result<std::string>()>;
// Decodes the whole answer body into the caller's record.
using OutDecoder = std::function<base::Status(std::string_view body)>;

// The overall time limit of a transport without its own HTTP settings.
inline constexpr std::chrono::seconds kFallbackLimit{30};
// The largest answer body read from the backend; a larger one is an error.
inline constexpr size_t kMaxAnswer = size_t(16) << 20;

struct Transport {
  std::string BaseURL;                            // without a trailing "/"
  std::shared_ptr<Authorizer> Auth;               // optional
  std::optional<std::chrono::milliseconds> HTTP;  // the client's overall time limit; absent: 30 s

  // newRequest, then DoRequest. `body` and `out` may be empty.
  base::Status Do(const base::Context& ctx, const std::string& method, const std::string& path, const BodyEncoder& body,
                  const OutDecoder& out) const;

  base::Result<http::Request> newRequest(const std::string& method, const std::string& path,
                                         const BodyEncoder& body) const;

  // send, readBody, then decoding into `out`.
  base::Status DoRequest(const base::Context& ctx, http::Request req, const OutDecoder& out) const;

  // Authorizes and sends; an exchange failure gives "http: <error>".
  base::Result<http::Response> send(const base::Context& ctx, http::Request& req) const;

  // The overall time limit of the client that sends.
  std::chrono::milliseconds httpClient() const;
};

// The body of a 2xx answer, or the error for any other status. The error
// quotes an excerpt of the body (see HTTPError) with `secrets` masked.
base::Result<std::string> readBody(http::Response& resp, std::span<const std::string> secrets = {});

}  // namespace mirn::brainclient
