/*
 * Turns the text of a credentials file into a JWT and an encoded seed, and the seed into what a
 * login needs: the public key and a signature of the server's nonce. Both of these go through
 * KeyFromSeed, which has DecodeUserSeed check and unpack the seed and then loads it into OpenSSL
 * as an Ed25519 key.
 */
#include "common/natsbus/nkeys.hpp"

#include "common/base/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace mirn::natsbus {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The shift puts the value into the top five bits of the byte, which become the first base32
// character: index 18 of the alphabet is S, index 20 is U.
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr uint8_t kPrefixUser = 20 << 3;  // 'U'

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsMarker(std::string_view line) {
  return line.size() >= 6 && line.starts_with("---") && line.ends_with("---");
}

// CRC with polynomial 0x1021, start value 0, high bit first. The single byte 0x01 gives 0x1021:
// seven shifts bring its bit to 0x8000, the eighth drops it and applies the polynomial.
uint16_t CRC16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// Accepts just the characters of the alphabet, so no lower case and no padding. "SU" is 18 and 20,
// ten bits worth 596; the top eight give 149 (0x95), and the two left over are dropped at the end
// of the input.
bool Base32Decode(std::string_view in, std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kBase32Alphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

std::string Base32Encode(const uint8_t* data, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The Ed25519 key of an encoded seed; the decoded seed bytes are wiped.
base::Result<PkeyPtr> KeyFromSeed(std::string_view seed) {
  auto raw = DecodeUserSeed(seed);
  if (!raw) return base::Fail(raw.error());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  // Wiped before the key is tested, so a failed load leaves no raw seed in this buffer either.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return base::Fail("nkeys: cannot load the user seed");
  return key;
}

}  // namespace

base::Result<Credentials> ParseCredentials(std::string_view text) {
  Credentials c;
  std::string_view pending;  // the marker whose item comes next
  bool any_marker = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = TrimLine(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) continue;
    if (IsMarker(line)) {
      any_marker = true;
      // A BEGIN line announces an item; another marker, such as an END line, cancels it. Just the
      // first non-empty line after BEGIN is taken, and the first JWT and the first seed win over
      // later ones.
      pending = line.find("BEGIN") != std::string_view::npos ? line : std::string_view();
      continue;
    }
    if (!pending.empty()) {
      if (pending.find("JWT") != std::string_view::npos && c.jwt.empty()) c.jwt = std::string(line);
      if (pending.find("SEED") != std::string_view::npos && c.seed.empty()) c.seed = std::string(line);
      pending = {};
      continue;
    }
    // A bare seed file holds just the seed.
    if (!any_marker && c.seed.empty() && line.starts_with("SU")) c.seed = std::string(line);
  }
  if (c.seed.empty()) return base::Fail("no nkey user seed found in the credentials");
  return c;
}

base::Result<Credentials> ReadCredentials(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("read credentials " + path + ": " + base::ErrnoError(errno).message());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail("read credentials " + path + ": read failed");
  std::string s = text.str();
  auto c = ParseCredentials(s);
  OPENSSL_cleanse(s.data(), s.size());
  if (!c) return base::Fail(base::Wrap(c.error(), "credentials " + path));
  return c;
}

base::Result<std::array<uint8_t, 32>> DecodeUserSeed(std::string_view seed) {
  std::vector<uint8_t> raw;
  // Decoding yields fewer bytes than there are characters, so the vector never reallocates and
  // leaves no stray copy of the seed that the wipe would miss.
  raw.reserve(seed.size());
  auto fail = [&raw](const char* msg) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return base::Fail(std::string("nkeys: ") + msg);
  };
  if (!Base32Decode(seed, raw)) return fail("invalid encoding of the seed");
  if (raw.size() != 2 + 32 + 2) return fail("invalid seed length");
  const uint16_t want = uint16_t(raw[34] | raw[35] << 8);
  if (CRC16(raw.data(), 34) != want) return fail("invalid seed checksum");
  if ((raw[0] & 0xf8) != kPrefixSeed) return fail("not a seed");
  // The type is spread over two bytes: three bits in the first, five in the second. A seed
  // starting with "SU" has 0x95 as its first byte; 5 << 5 is 160, which equals kPrefixUser when
  // the second byte adds nothing.
  const uint8_t type = uint8_t((raw[0] & 7) << 5 | (raw[1] & 0xf8) >> 3);
  if (type != kPrefixUser) return fail("not a user seed");
  std::array<uint8_t, 32> key;
  std::copy(raw.begin() + 2, raw.begin() + 34, key.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

base::Result<std::string> PublicUserKey(std::string_view seed) {
  auto key = KeyFromSeed(seed);
  if (!key) return base::Fail(key.error());
  uint8_t buf[1 + 32 + 2];
  size_t len = 32;
  buf[0] = kPrefixUser;
  if (EVP_PKEY_get_raw_public_key(key->get(), buf + 1, &len) != 1 || len != 32) {
    return base::Fail("nkeys: cannot derive the public key");
  }
  // The checksum covers the prefix and the key, 33 bytes, and is stored low byte first, the order
  // in which DecodeUserSeed reads it.
  const uint16_t crc = CRC16(buf, 33);
  buf[33] = uint8_t(crc & 0xff);
  buf[34] = uint8_t(crc >> 8);
  return Base32Encode(buf, sizeof buf);
}

base::Result<std::string> SignNonce(std::string_view seed, std::string_view nonce) {
  auto key = KeyFromSeed(seed);
  if (!key) return base::Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  uint8_t sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing: the digest stays null, and the whole nonce goes into one
  // EVP_DigestSign call without update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()) != 1) {
    return base::Fail("nkeys: cannot sign the nonce");
  }
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(sig), len));
}

}  // namespace mirn::natsbus
