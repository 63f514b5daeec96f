// User credentials for the bus: the user JWT and NKey seed of a credentials
// file, and the Ed25519 signature of the server's nonce made with the seed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace mirn::natsbus {

// The two items of a credentials file. `jwt` may be empty (a file holding
// only a seed); the seed never is.
struct Credentials {
  std::string jwt;
  std::string seed;  // the encoded seed, "SU..."
};

// Reads and parses a credentials file.
base::Result<Credentials> ReadCredentials(const std::string& path);
// Parses the text of a credentials file.
base::Result<Credentials> ParseCredentials(std::string_view text);

// Decodes an encoded user seed into its 32-byte Ed25519 private key: base32,
// CRC16 check, seed and user prefixes.
base::Result<std::array<uint8_t, 32>> DecodeUserSeed(std::string_view seed);

// The encoded public key ("U...") belonging to an encoded user seed.
base::Result<std::string> PublicUserKey(std::string_view seed);

// Signs `nonce` with the seed's key; the signature in unpadded base64url.
base::Result<std::string> SignNonce(std::string_view seed, std::string_view nonce);

}  // namespace mirn::natsbus
