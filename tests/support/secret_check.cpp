/*
 * Searches texts for secrets and fails the test for each one found. A search combines registered
 * tokens, tokens of a fixed issued form and unmasked Bearer credentials. The registered list is
 * guarded by a mutex, so tokens can be added on one thread while another searches.
 */
#include "tests/support/secret_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace mirn::testsupport {

void SecretWatch::Add(const std::string& token) {
  // An empty token would be found in every text.
  if (token.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& t : tokens_) {
    if (t == token) return;
  }
  tokens_.push_back(token);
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
