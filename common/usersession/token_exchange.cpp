/*
 * Trades a refresh token for a new access token at an OAuth token endpoint. The request is made
 * first with the client id in a Basic header and, if that fails, again with it in the form. Each
 * answer is decoded by its media type into one common record, then checked for status, error code
 * and a usable token, in that order. A refusal travels as an error carrying a TokenRefusal, which
 * isInvalidGrant later inspects to tell a dead refresh token from other failures.
 */
#include "common/usersession/token_exchange.hpp"

#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/http/http.hpp"
#include "common/usersession/config.hpp"

namespace mirn::usersession {

using nlohmann::json;

namespace {

// The message of a refusal: the status, the OAuth error code and its
// description, both cut short and with the refresh token masked wherever
// they repeat it. Never the body: an endpoint may echo the request.
std::string RefusalText(const TokenRefusal& r, const std::string& status_text, const std::string& refresh_token) {
  std::string s = "oauth2: token endpoint answered " + status_text;
  if (!r.Code.empty()) s += ": " + base::Quote(base::MaskSecrets(r.Code, {refresh_token}, kMaxDescription));
  if (!r.Description.empty()) {
    s += " " + base::Quote(base::MaskSecrets(r.Description, {refresh_token}, kMaxDescription));
  }
  return s;
}

// Drops the parameters and outer spaces and lowers the case: "Text/Plain ; charset=utf-8" becomes
// "text/plain". Without a semicolon find gives npos, and substr then takes the whole value.
std::string MediaType(const std::string& content_type) {
  std::string m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.back()))) m.pop_back();
  size_t start = 0;
  while (start < m.size() && std::isspace(static_cast<unsigned char>(m[start]))) ++start;
  return base::AsciiLower(m.substr(start));
}

// The members of a token answer this client reads.
struct TokenAnswer {
  std::string access_token, token_type, refresh_token;
  // Lifetime in seconds; 0 stands for "not given" and leaves the token without an expiry.
  int64_t expires_in = 0;
  std::string error, error_description, error_uri;
};

// Fills the record from whatever could be decoded and returns whether the encoding was valid, so
// the caller must look at the result before using the fields. When a key is repeated, its first
// value counts.
bool ParseFormAnswer(const std::string& body, TokenAnswer& a) {
  std::vector<std::pair<std::string, std::string>> vals;
  bool ok = http::ParseQuery(body, vals);
  auto get = [&](const char* key) {
    for (const auto& [k, v] : vals) {
      if (k == key) return v;
    }
    return std::string();
  };
  a.access_token = get("access_token");
  a.token_type = get("token_type");
  a.refresh_token = get("refresh_token");
  a.error = get("error");
  a.error_description = get("error_description");
  a.error_uri = get("error_uri");
  // A lifetime that is no whole number counts as not given, where the JSON form fails: for "3600s"
  // stoll stops after 4 of 5 characters, so the result is 0. Text without digits or out of range
  // throws and ends the same way.
  try {
    std::string e = get("expires_in");
    size_t used = 0;
    long long v = e.empty() ? 0 : std::stoll(e, &used);
    a.expires_in = used == e.size() ? v : 0;
  } catch (...) {
    a.expires_in = 0;
  }
  return ok;
}

base::Status ParseJSONAnswer(const std::string& body, TokenAnswer& a) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return base::Fail(base::JSONErrorText(e));
  }
  // A null answer leaves the record empty; with a success status the caller then reports the
  // missing access token.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Fail("the answer is not a JSON object");
  for (auto [key, field] : {std::pair<const char*, std::string*>{"access_token", &a.access_token},
                            {"token_type", &a.token_type},
                            {"refresh_token", &a.refresh_token},
                            {"error", &a.error},
                            {"error_description", &a.error_description},
                            {"error_uri", &a.error_uri}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(std::string("member \"") + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  auto it = doc.find("expires_in");
  if (it != doc.end() && !it->is_null()) {
    // The unsigned comparison comes first because a number above INT64_MAX would turn negative
    // when read as int64_t, and a very long lifetime would look like one already over.
    if (it->is_number_integer()) {
      a.expires_in =
          it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT32_MAX) ? INT32_MAX : it->get<int64_t>();
    } else if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      try {
        // Some servers send the number as a string. stoll accepts a leading number and ignores the
        // rest, so the count of characters used is what rejects "3600s"; an empty string throws.
        size_t used = 0;
        a.expires_in = std::stoll(s, &used);
        if (used != s.size()) return base::Fail("member \"expires_in\" is not an integer");
      } catch (...) {
        return base::Fail("member \"expires_in\" is not an integer");
      }
    } else {
      return base::Fail("member \"expires_in\" is not an integer");
    }
    // Keeps the lifetime within 32 bits, about 68 years, so that adding it to the current time
    // stays in range.
    if (a.expires_in > INT32_MAX) a.expires_in = INT32_MAX;
    if (a.expires_in < INT32_MIN) a.expires_in = INT32_MIN;
  }
  return {};
}

// Makes one request, with the client id placed as basic_auth says, and turns the answer into a
// Token. Transport errors, redirects and malformed success answers give plain errors; only a
// refusal carries a TokenRefusal.
base::Result<Token> Exchange(const base::Context& ctx, const Endpoint& ep, const std::string& client_id,
                             const std::string& refresh_token, bool basic_auth) {
  std::string form;
  if (!basic_auth && !client_id.empty()) form += "client_id=" + http::QueryEscape(client_id) + "&";
  form += "grant_type=refresh_token&refresh_token=" + http::QueryEscape(refresh_token);

  http::Request req;
  req.method = "POST";
  req.url = ep.TokenURL;
  req.body = std::move(form);
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.secrets = {refresh_token};
  // The client has no secret, so the password after the colon is empty. Escaping keeps a colon in
  // the id from being read as the separator: "a:b" is sent as "a%3Ab:" before Base64.
  if (basic_auth) req.SetHeader("Authorization", "Basic " + base::Base64(http::QueryEscape(client_id) + ":"));

  // The refresh token goes to the token endpoint and nowhere else: a
  // redirect is not followed but refused.
  req.follow_redirects = false;

  auto resp = http::Do(ctx, req, kTokenExchangeLimit, kMaxTokenAnswer);
  if (!resp) return base::Fail(resp.error());
  if (resp->status / 100 == 3) {
    return base::Fail("oauth2: token endpoint answered " + resp->StatusText() + "; redirects are not followed");
  }

  const bool failure_status = resp->status < 200 || resp->status > 299;
  TokenRefusal refusal;
  refusal.Status = resp->status;
  // Kept in the record for isInvalidGrant, though RefusalText leaves it out of the message.
  refusal.Body = resp->body;
  // Captures by reference, so a call made before the answer is decoded reports the status alone,
  // while one made after the fields are filled below also names the code and description.
  auto refused = [&] {
    return base::Fail(base::Error::Record(RefusalText(refusal, resp->StatusText(), refresh_token), refusal));
  };

  TokenAnswer answer;
  const std::string media = MediaType(resp->Header("Content-Type"));
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    if (!ParseFormAnswer(resp->body, answer)) {
      if (failure_status) return refused();
      return base::Fail("oauth2: cannot parse response: invalid form encoding");
    }
  } else if (auto parsed = ParseJSONAnswer(resp->body, answer); !parsed) {
    // An error status outranks a decoding failure: a 502 with an HTML page is reported as a
    // refusal with its status, not as bad JSON.
    if (failure_status) return refused();
    return base::Fail(base::Wrap(parsed.error(), "oauth2: cannot parse json"));
  }
  refusal.Code = answer.error;
  refusal.Description = answer.error_description;
  refusal.URI = answer.error_uri;
  // An error code counts as a refusal even under status 200, as some servers answer that way.
  if (failure_status || !refusal.Code.empty()) return refused();
  if (answer.access_token.empty()) return base::Fail("oauth2: server response missing access_token");
  // A token that would end (or cut) the header it is sent in is refused
  // here, before it is saved and every publish fails with it.
  if (!TokenFitsHeader(answer.access_token)) {
    return base::Fail("oauth2: the token endpoint's access token holds control characters, which no header can carry");
  }

  Token tok;
  tok.AccessToken = std::move(answer.access_token);
  tok.TokenType = std::move(answer.token_type);
  // A server that does not rotate refresh tokens sends none back; the old one is then carried
  // over, or the session would lose its means to refresh.
  tok.RefreshToken = answer.refresh_token.empty() ? refresh_token : std::move(answer.refresh_token);
  // 3600 gives an expiry one hour from now by the local clock; a negative value gives one in the
  // past.
  if (answer.expires_in != 0) tok.Expiry = base::Timestamp::Now().Add(std::chrono::seconds(answer.expires_in));
  return tok;
}

}  // namespace

// Any failure of the first form leads to the second, whatever its cause, and the second result is
// the one returned, so the caller sees the error of the form-encoded attempt only.
base::Result<Token> ExchangeRefreshToken(const base::Context& ctx, const Endpoint& ep, const std::string& client_id,
                                         const std::string& refresh_token) {
  if (refresh_token.empty()) return base::Fail("oauth2: token expired and refresh token is not set");
  auto tok = Exchange(ctx, ep, client_id, refresh_token, true);
  if (tok) return tok;
  return Exchange(ctx, ep, client_id, refresh_token, false);
}

// False for errors without a TokenRefusal, such as a timeout or an undecodable success answer:
// they say nothing about the refresh token.
bool isInvalidGrant(const base::Error& err) {
  const TokenRefusal* r = base::As<TokenRefusal>(err);
  if (!r) return false;
  if (r->Code == "invalid_grant") return true;
  // Catches servers that use another code but name the token in their text. The space between the
  // parts keeps a match from forming across their border.
  return (r->Description + " " + r->Body).find("RefreshToken") != std::string::npos;
}

}  // namespace mirn::usersession
