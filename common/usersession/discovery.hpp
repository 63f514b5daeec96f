// OIDC discovery: the identity provider's endpoints, read once per process
// from "<issuer>/.well-known/openid-configuration".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::usersession {

// The part of the discovery document this program reads.
struct OIDCConfig {
  std::string Issuer;                       // "issuer", must name the configured issuer
  std::string AuthorizationEndpoint;        // "authorization_endpoint", required
  std::string TokenEndpoint;                // "token_endpoint", required
  std::string DeviceAuthorizationEndpoint;  // "device_authorization_endpoint", optional
};

// The largest discovery document read; a larger one is an error.
inline constexpr size_t kMaxDiscoveryAnswer = size_t(1) << 20;

// Fetches and checks the discovery document of `issuer` within 10 seconds.
// The document must name `issuer` as its own (one trailing "/" on either
// side aside): a document that names another would get the refresh token.
base::Result<OIDCConfig> FetchOIDCConfig(const base::Context& ctx, const std::string& issuer);

// The same with another overall time limit (tests use short ones).
base::Result<OIDCConfig> fetchOIDCConfig(const base::Context& ctx, const std::string& issuer,
                                         std::chrono::milliseconds limit);

}  // namespace mirn::usersession
