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

namespace {

// Where a server of a pool starts with "letters://": at the start of `urls`
// or after a ',' and blanks. A "://" elsewhere is part of a password.
bool SchemeAt(std::string_view urls, size_t at) {
  size_t i = at;
  while (i < urls.size() && std::isalpha(static_cast<unsigned char>(urls[i]))) ++i;
  if (i == at || urls.substr(i, 3) != "://") return false;
  size_t before = at;
  while (before > 0 && (urls[before - 1] == ' ' || urls[before - 1] == '\t')) --before;
  return before == 0 || urls[before - 1] == ',';
}

// The user information of one server (`userinfo`, what comes before its
// host's '@') as it may be shown: "user:***" or "***". The user name is
// kept only when it cannot hold a piece of another server or a password.
std::string HiddenUserInfo(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "***";
  std::string_view user = userinfo.substr(0, colon);
  if (user.find_first_of(", \t\"'") != std::string_view::npos) return "***";
  return std::string(user) + ":***";
}

}  // namespace

std::string RedactURL(std::string_view urls) {
  // The starts of the servers that name a scheme; the text before the
  // first of them is a server without one (or nothing).
  std::vector<size_t> starts;
  for (size_t i = 0; i < urls.size(); ++i) {
    // Each run of letters is looked at once, from its first letter.
    if (i > 0 && std::isalpha(static_cast<unsigned char>(urls[i - 1]))) continue;
    if (SchemeAt(urls, i)) starts.push_back(i);
  }
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
  std::string out;
  out.reserve(urls.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    std::string_view server = urls.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : urls.size()) - starts[k]);
    if (size_t scheme = server.find("://"); SchemeAt(server, 0) && scheme != std::string_view::npos) {
      out.append(server.substr(0, scheme + 3));
      server.remove_prefix(scheme + 3);
    }
    // A host holds no '@': the last one ends the user information, whatever
    // the password holds (',', blanks, '@', "://" included).
    if (size_t at = server.rfind('@'); at != std::string_view::npos) {
      out.append(HiddenUserInfo(server.substr(0, at)));
      server.remove_prefix(at);
    }
    out.append(server);
  }
  return out;
}

base::Status CheckServer(std::string_view server) {
  std::string_view rest = Trim(server);
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    for (char c : rest.substr(0, scheme)) {
      if (!std::isalpha(static_cast<unsigned char>(c))) return base::Fail("its scheme is not one of letters");
    }
    rest.remove_prefix(scheme + 3);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (scheme == std::string_view::npos) return base::Fail("it has user information but no scheme");
    rest.remove_prefix(at + 1);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("its IPv6 address has no closing ']'");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return base::Fail("something follows its IPv6 address");
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return base::Fail("its port is empty");
  }
  if (host.empty()) return base::Fail("it names no host");
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '\'' || c == '@' || c == ',' || u == 0x7F) {
      return base::Fail("its host holds a character no host name has");
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return base::Fail("its port is not a number");
  }
  return {};
}

bool WantsTLS(std::string_view url) {
  url = Trim(url);
  return url.size() >= 6 && base::EqualFold(url.substr(0, 6), "tls://");
}

}  // namespace mirn::natsbus
