/*
 * Puts hosts and ports into text, bracketing a host that contains a colon: "::1" and 80 give
 * "[::1]:80".
 */
#include "common/net/address.hpp"

namespace mirn::net {

std::string BracketHost(std::string_view host) {
  std::string out;
  if (host.find(':') == std::string_view::npos) return out.append(host);
  return out.append("[").append(host).append("]");
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return BracketHost(host).append(":").append(std::to_string(port));
}

}  // namespace mirn::net
