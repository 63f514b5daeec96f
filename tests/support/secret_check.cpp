#include "tests/support/secret_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

namespace mirn::testsupport {

namespace {

// `s` inside a JSON string; with `slash`, '/' written "\/" as some
// encoders do.
std::string JSONEscaped(std::string_view s, bool slash) {
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// `s` percent-encoded as a URL or a form writes it: every byte but the
// unreserved ones as %XX (hex digits of the case given), a blank as '+' in
// a form.
std::string PercentEncoded(std::string_view s, bool upper, bool form) {
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (form && c == ' ') {
      out += '+';
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, upper ? "%%%02X" : "%%%02x", u);
      out += esc;
    }
  }
  return out;
}

}  // namespace

void SecretWatch::Add(const std::string& token) {
  if (token.empty()) return;
  // The token as the bridge may write it (raw, or JSON-escaped once or twice
  // in a log line) and as a server may echo it (JSON-escaped with "\/",
  // percent-encoded): every spelling is a leak.
  std::vector<std::string> spellings = {token,
                                        JSONEscaped(token, false),
                                        JSONEscaped(JSONEscaped(token, false), false),
                                        JSONEscaped(token, true),
                                        JSONEscaped(JSONEscaped(token, true), false),
                                        PercentEncoded(token, true, false),
                                        PercentEncoded(token, false, false),
                                        PercentEncoded(token, true, true)};
  std::lock_guard lock(mu_);
  for (const auto& spelling : spellings) {
    if (std::find(tokens_.begin(), tokens_.end(), spelling) == tokens_.end()) tokens_.push_back(spelling);
  }
}

std::vector<std::string> SecretWatch::Find(std::string_view text) const {
  std::vector<std::string> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tokens_) {
      if (text.find(t) != std::string_view::npos) found.push_back(t);
    }
  }
  // Tokens the stand-in issues are "access-<n>" and "refresh-<n>".
  static const std::regex issued(R"((access|refresh)-[0-9]+)");
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), issued); it != std::sregex_iterator(); ++it) {
    std::string t = it->str();
    // A registered "access-7" matches both searches but is listed once.
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  // An Authorization header value, unless its credential was masked.
  for (size_t at = text.find("Bearer "); at != std::string_view::npos; at = text.find("Bearer ", at + 1)) {
    if (text.substr(at + 7).starts_with("[redacted]")) continue;
    // Only the scheme is reported, not the credential, and one entry stands for all further
    // headers.
    found.push_back("Bearer ");
    break;
  }
  return found;
}

void SecretWatch::Check(std::string_view where, std::string_view text) const {
  for (const auto& s : Find(text)) {
    ADD_FAILURE() << "secret \"" << s << "\" appears in " << where;
  }
}

}  // namespace mirn::testsupport
