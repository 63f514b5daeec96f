// Absolute http/https URLs as the client sends them: split into the parts a
// request needs, and the resolution of a redirect's Location against them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace mirn::http {

struct URL {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // raw "user:password" before "@", usually empty
  std::string host;      // without brackets for IPv6 literals
  uint16_t port = 0;     // the explicit port, else the scheme's default
  bool explicit_port = false;
  std::string target;    // path and query as sent in the request line, at least "/"

  bool IsHTTPS() const { return scheme == "https"; }
  // "host" or "host:port" (the port only when it is not the default), IPv6
  // literals in brackets: the Host header.
  std::string Authority() const;
  // "host:port" always with the port: the target of a CONNECT.
  std::string HostPort() const;
  // scheme://authority/target, without userinfo: the absolute-form target.
  std::string String() const;
  // Same scheme, host and port.
  bool SameOrigin(const URL& other) const;
};

// Parses an absolute http or https URL. The fragment is dropped; bytes that
// cannot appear in a request line (controls, space, non-ASCII) are
// percent-encoded, everything else of the path and query is kept unchanged.
// `default_port` replaces the scheme's default when not 0.
base::Result<URL> ParseURL(std::string_view raw, uint16_t default_port = 0);

// The absolute URL that `ref` (a Location value) names relative to `base`.
std::string ResolveReference(const URL& base, std::string_view ref);

}  // namespace mirn::http
