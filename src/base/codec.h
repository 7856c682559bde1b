// Byte codecs: standard base64 (RFC 4648, "=" padding) and hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvirvpn::base {

std::string base64Encode(std::span<const std::byte> data);
// Strict: "=" padding required and the unused bits of the last group zero.
// With `ignoreLineBreaks`, CR and LF anywhere in the text are skipped.
Result<std::vector<std::byte>> base64Decode(std::string_view text, bool ignoreLineBreaks = false);

std::string hexEncode(std::span<const std::byte> data);  // lower case
// The same appended in place, to a std::string or a SecretString: a key on its
// way into a secret text passes through no temporary.
template <typename Text>
void appendHex(Text& out, std::span<const std::byte> data) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (std::byte b : data) {
    out.push_back(digits[std::uint8_t(b) >> 4]);
    out.push_back(digits[std::uint8_t(b) & 0x0f]);
  }
}
// Upper or lower case; an odd length or another character fails.
Result<std::vector<std::byte>> hexDecode(std::string_view text);

inline std::span<const std::byte> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Wipes secrets (keys, tokens, plaintext) so they do not linger in memory.
void secureZero(void* data, std::size_t size);
template <typename Container>
void secureZero(Container& c) { secureZero(c.data(), c.size() * sizeof(*c.data())); }

// Fills `out` from the operating system's secure random source.
void randomBytes(std::span<std::byte> out);

}  // namespace halvirvpn::base
