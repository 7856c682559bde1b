/*
 * Converts bytes to and from base64 and hex text, wipes memory and draws random bytes. Both
 * decoders check the length first, then turn characters into numbers through a lookup that marks
 * bad ones, and build the output as they go. On a bad character they wipe what they have decoded
 * before returning the error, so a rejected key leaves no partial copy in the output buffer.
 */
#include "base/codec.h"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace halvirvpn::base {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 0-63 range of real digits, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xff;

// Inverts the alphabet at compile time. "=" stays invalid, so padding anywhere but the end of the
// last group is rejected.
constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) table[std::uint8_t(kBase64Alphabet[i])] = std::uint8_t(i);
  return table;
}
constexpr auto kBase64Table = makeBase64Table();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const std::byte> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | std::uint32_t(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(group >> shift) & 0x3f]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, padded with zero bits: the single byte 0x4d gives digits 19 and 16,
    // hence "TQ==".
    std::uint32_t group = std::uint32_t(data[i]) << 16;
    if (rest == 2) group |= std::uint32_t(data[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(group >> 18) & 0x3f]);
    out.push_back(kBase64Alphabet[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::byte>> base64Decode(std::string_view text, bool ignoreLineBreaks) {
  const Error invalid("illegal base64 data");
  std::string compacted;
  if (ignoreLineBreaks && text.find_first_of("\r\n") != std::string_view::npos) {
    compacted.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') compacted.push_back(c);
    // The view now points into `compacted`, which must therefore outlive the loop below.
    text = compacted;
  }
  if (text.size() % 4 != 0) return invalid;

  std::vector<std::byte> out;
  // Room for the largest result means the vector never reallocates, so wiping it on failure
  // reaches every decoded byte.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      std::uint8_t v = kBase64Table[std::uint8_t(text[i + j])];
      if (v == kInvalid) {
        secureZero(out);
        return invalid;
      }
      group |= std::uint32_t(v) << (18 - 6 * j);
    }
    // Unused bits of a padded group must be zero, or two texts would decode alike.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      // For example "TR==" gives group 0x4d1000, whose low 16 bits are not zero.
      secureZero(out);
      return invalid;
    }
    out.push_back(std::byte(group >> 16));
    if (padding < 2) out.push_back(std::byte(group >> 8));
    if (padding < 1) out.push_back(std::byte(group));
  }
  return out;
}

std::string hexEncode(std::span<const std::byte> data) {
  std::string out;
  out.reserve(data.size() * 2);
  appendHex(out, data);
  return out;
}

Result<std::vector<std::byte>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd length hex string");
  std::vector<std::byte> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    // Checked before the shift, since hexValue returns -1 for a bad digit.
    if (high < 0 || low < 0) {
      secureZero(out);
      return Error("invalid hex character");
    }
    out.push_back(std::byte(high << 4 | low));
  }
  return out;
}

void secureZero(void* data, std::size_t size) {
  // An empty container may hand over a null pointer, so nothing is called for size zero. Unlike a
  // plain memset, sodium_memzero is not optimised away.
  if (size > 0) sodium_memzero(data, size);
}

void randomBytes(std::span<std::byte> out) {
  // sodium_init is idempotent and thread-safe; its failure leaves the
  // system's random source unusable, which no caller could recover from.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  randombytes_buf(out.data(), out.size());
}

}  // namespace halvirvpn::base
