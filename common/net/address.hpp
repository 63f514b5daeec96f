// Host and port as they are written in addresses and URLs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirn::net {

// `host` as it stands before ":port": an IPv6 literal in brackets.
std::string BracketHost(std::string_view host);

// "host:port", "[::1]:port".
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace mirn::net
