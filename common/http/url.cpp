#include "common/http/url.hpp"

#include <cctype>

#include "common/base/text.hpp"
#include "common/net/address.hpp"

namespace mirn::http {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsIPv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-encodes the bytes that would break a request line; keeps the rest.
std::string EscapeTarget(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Drops "." and ".." segments of an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      size_t next = path.find('/', 1);
      if (next == std::string_view::npos) next = path.size();
      out.append(path.substr(0, next));
      path.remove_prefix(next);
    }
  }
  return out;
}

bool HasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::string URL::Authority() const {
  uint16_t standard = IsHTTPS() ? 443 : 80;
  return port != standard ? net::JoinHostPort(host, port) : net::BracketHost(host);
}

std::string URL::HostPort() const { return net::JoinHostPort(host, port); }

std::string URL::String() const { return scheme + "://" + Authority() + target; }

bool URL::SameOrigin(const URL& other) const {
  return scheme == other.scheme && base::EqualFold(host, other.host) && port == other.port;
}

base::Result<URL> ParseURL(std::string_view raw, uint16_t default_port) {
  size_t sep = raw.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : raw.substr(0, sep);
  URL u;
  u.scheme = Lower(scheme);
  if (u.scheme != "http" && u.scheme != "https") {
    return base::Fail("unsupported protocol scheme " + base::Quote(scheme));
  }
  std::string_view rest = raw.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host " + base::Quote(authority));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return base::Fail("invalid host " + base::Quote(authority));
    if (!after.empty()) port = after.substr(1);
    if (host.empty()) return base::Fail("invalid host " + base::Quote(authority));
    for (char c : host) {
      if (!IsIPv6Char(c)) return base::Fail("invalid IPv6 host " + base::Quote(host));
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : host) {
      if (!IsHostChar(c)) return base::Fail("invalid host " + base::Quote(host));
    }
  }
  if (host.empty()) return base::Fail("no host in URL");
  u.host = std::string(host);

  u.port = default_port != 0 ? default_port : (u.IsHTTPS() ? 443 : 80);
  if (!port.empty()) {
    unsigned long n = 0;
    for (char c : port) {
      if (!IsDigit(c) || n > 65535) return base::Fail("invalid port " + base::Quote(port));
      n = n * 10 + unsigned(c - '0');
    }
    if (n == 0 || n > 65535) return base::Fail("invalid port " + base::Quote(port));
    u.port = uint16_t(n);
    u.explicit_port = true;
  }

  u.target = EscapeTarget(target);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  return u;
}

std::string ResolveReference(const URL& base, std::string_view ref) {
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (HasScheme(ref)) return std::string(ref);
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);

  const std::string origin = base.scheme + "://" + base.Authority();
  std::string_view base_path = base.target;
  base_path = base_path.substr(0, base_path.find('?'));
  if (ref.empty()) return origin + base.target;
  if (ref[0] == '?') return origin + std::string(base_path) + std::string(ref);

  std::string_view path = ref.substr(0, ref.find('?'));
  std::string_view query = ref.substr(path.size());
  std::string merged;
  if (path.starts_with("/")) {
    merged = std::string(path);
  } else {
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
  }
  return origin + RemoveDotSegments(merged) + std::string(query);
}

}  // namespace mirn::http
