#include "common/natsbus/urls.hpp"

#include <cctype>

#include "common/base/text.hpp"

namespace mirn::natsbus {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> SplitServers(std::string_view urls) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = urls.find(',');
    std::string_view one = Trim(urls.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) break;
    out.append(text.substr(0, scheme + 3));
    text.remove_prefix(scheme + 3);
    // A bus URL has no path: the URL ends where a pool separator, quote or
    // blank begins, and its last '@' ends the user information (a password
    // may hold '@' or '/').
    size_t end = text.find_first_of(",\"' \t\r\n");
    std::string_view authority = text.substr(0, end);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    std::string_view userinfo = authority.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon)).append(":***");
    } else {
      out.append("***");
    }
    text.remove_prefix(at);
  }
  out.append(text);
  return out;
}

bool WantsTLS(std::string_view url) {
  url = Trim(url);
  return url.size() >= 6 && base::EqualFold(url.substr(0, 6), "tls://");
}

}  // namespace mirn::natsbus
