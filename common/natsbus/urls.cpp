#include "common/natsbus/urls.hpp"

#include <algorithm>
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
    // A password may hold any character, ',', '"', a blank, '@' and '/'
    // included, so no delimiter can say where the user information ends.
    // What is known: a host holds no '@', and a URL ends before the next
    // URL's "://" and at the end of its line. The last '@' before that
    // ends the user information. An '@' of the text after a URL without
    // user information is taken for one too: too much hidden, never too
    // little.
    std::string_view url = text.substr(0, std::min(text.find("://"), text.find('\n')));
    size_t at = url.rfind('@');
    if (at == std::string_view::npos) continue;
    std::string_view userinfo = url.substr(0, at);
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
