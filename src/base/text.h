// Text helpers: UTF-8 decoding, Unicode White_Space tests, decimal numbers,
// and quoting of outside text inside messages.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvirvpn::base {

struct DecodedRune {
  char32_t codePoint;
  std::size_t length;  // bytes taken from the text
};

// The UTF-8 sequence at the front of `text`; nullopt for an invalid, overlong
// or truncated one (or an empty text).
std::optional<DecodedRune> decodeUtf8(std::string_view text);

// The characters with the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t codePoint);
bool containsUnicodeWhiteSpace(std::string_view text);
bool startsOrEndsWithUnicodeWhiteSpace(std::string_view text);
// The text without Unicode white space at either end. Invalid UTF-8 counts
// as text, not space.
std::string_view trimUnicodeSpace(std::string_view text);

// The whole text as a decimal number of type Int (digits only, a leading "-"
// for signed types); nothing when empty, out of range or followed by more.
template <typename Int>
std::optional<Int> parseDecimal(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The text in double quotes with backslash escapes for the quote, the
// backslash, invalid bytes and characters that are not printable (\n, \x01,
// \u2028), so text from outside cannot forge a message.
std::string quote(std::string_view text);

}  // namespace halvirvpn::base
