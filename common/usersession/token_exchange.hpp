// The refresh-token grant at the identity provider's token endpoint: one
// exchange, its answer read as a form or JSON, and the refusals it can end
// with. FileTokenSource (tokensource.hpp) decides when to call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/base/timestamp.hpp"

namespace mirn::usersession {

// A token as handed out; callers use only AccessToken.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  base::Timestamp Expiry;  // the zero time: none
};

// The identity provider's OAuth 2.0 endpoints (only TokenURL is used here).
struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// A refusal by the token endpoint: a status outside 200–299 or an "error"
// member. Carried by the error; find it with base::As<TokenRefusal>. The
// error's message holds the status, the code and the description (cut to
// kMaxDescription, the refresh token masked), never the body: an endpoint
// may echo the request.
struct TokenRefusal {
  int Status = 0;
  std::string Code;         // "error"
  std::string Description;  // "error_description"
  std::string URI;          // "error_uri"
  std::string Body;         // the raw answer body
};

// How much of an error description reaches an error text.
inline constexpr size_t kMaxDescription = 200;

// The time limit of one exchange with the token endpoint.
inline constexpr std::chrono::seconds kTokenExchangeLimit{30};
// The largest answer of the token endpoint read; a larger one is an error.
inline constexpr size_t kMaxTokenAnswer = size_t(1) << 20;

// Exchanges `refresh_token` for new tokens: with Basic authorization of
// `client_id` first, then with the client id in the form; the second
// attempt's outcome is final. A redirect is refused, not followed; an access
// token that no header can carry is refused.
base::Result<Token> ExchangeRefreshToken(const base::Context& ctx, const Endpoint& ep, const std::string& client_id,
                                         const std::string& refresh_token);

// True when `err` is or wraps a refusal whose code is "invalid_grant", or
// whose description + " " + body contains "RefreshToken" (case-sensitive).
bool isInvalidGrant(const base::Error& err);

}  // namespace mirn::usersession
