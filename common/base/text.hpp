// Small text helpers shared by every layer: JSON string escaping for the
// hand-written encoders, and the double-quoted form used in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace mirn::base {

// Appends `s` as a JSON string (with quotes). Invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// The end of the run of bytes from s[i] on that stand in a JSON string as
// they are: no quote, backslash, control byte or non-ASCII byte. The
// encoders and the agent's chunk-line reader copy such runs in one go.
size_t PlainJSONRunEnd(std::string_view s, size_t i);

// Whether any of the eight bytes of `w` is zero. XOR-ing a word with a byte
// repeated in every lane (byte * 0x0101010101010101) turns a search for that
// byte into this test; the word-at-a-time scanners are built on it.
constexpr bool HasZeroByte(uint64_t w) { return ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0; }

// `s` in double quotes with backslash escapes: \" \\ \n \r \t \a \b \f \v,
// other control bytes and invalid UTF-8 as \xNN, other non-printable code
// points as \uNNNN; printable text kept as is.
std::string Quote(std::string_view s);

// `s` escaped like the inside of Quote, but with '"' and '\' kept as they
// are: no byte a terminal would act on (control bytes, C1 controls,
// invisible format characters, invalid UTF-8) is left raw. For foreign text
// in lines meant for a terminal.
std::string Printable(std::string_view s);

// How much of a foreign error text (an HTTP error body, an identity
// provider's error_description) goes into one of our error messages.
inline constexpr size_t kErrorExcerptMax = 300;

// What replaces a secret in an error text.
inline constexpr std::string_view kSecretMask = "[redacted]";

// The shortest secret masked inside other text. Masking a shorter one
// (a test's refresh token "R") would mangle every text that happens to hold
// it, and a secret that short hides nothing anyway; it is masked only where
// it is the whole text.
inline constexpr size_t kMinMaskedSecret = 8;

// `text` made fit to be logged or printed as part of an error: every
// occurrence of each secret in `secrets` (of kMinMaskedSecret bytes or
// more) replaced by kSecretMask, then cut to at most `max_bytes` bytes at a
// UTF-8 boundary, with "..." appended when something was cut. A secret is
// found also as JSON or a URL writes it: any of its ASCII bytes may be
// escaped (\/, \", \\, \n and the like, \uNNNN below 0080), percent-encoded (%XX)
// or, for a space, '+', so a server that echoes a token in its own
// encoding shows none of it. The masking comes first, so a secret that
// straddles the cut cannot leave its beginning behind.
std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets,
                        size_t max_bytes = kErrorExcerptMax);
// The same with the secrets in a list held elsewhere.
std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets,
                        size_t max_bytes = kErrorExcerptMax);

// ASCII case-insensitive equality (header names, URL schemes).
bool EqualFold(std::string_view a, std::string_view b);

// `s` with A-Z made a-z; every other byte (UTF-8 included) kept as it is,
// whatever the locale.
std::string AsciiLower(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t UTF8SequenceLength(std::string_view s, size_t i);

// Whether `s` is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);

// `s` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The value of one hexadecimal digit, or -1.
int HexDigitValue(char c);

// Standard base64 with "=" padding.
std::string Base64(std::string_view data);
// The URL-safe alphabet ("-", "_") without padding.
std::string Base64URL(std::string_view data);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is,
// and "+" is not a space.
std::string PercentDecode(std::string_view s);

}  // namespace mirn::base
