/*
 * Decodes UTF-8 strictly and builds the white space tests, trimming and message quoting on that
 * one decoder. The scanning functions look at the front of what is left and move on by the decoded
 * length, or by a single byte where decoding fails. Malformed input therefore cannot stall a loop,
 * and it never counts as white space. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace halvirvpn::base {
namespace {

// Decides for quote() what is copied as it is. Besides controls it refuses characters a reader
// would not see, such as the soft hyphen and zero-width ones, and the private use range.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  switch (r) {
    case 0xad: case 0x2028: case 0x2029: case 0xfeff: return false;
    default: break;
  }
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x2060 && r <= 0x2064) || (r >= 0xe000 && r <= 0xf8ff)) return false;
  return true;
}

}  // namespace

std::optional<DecodedRune> decodeUtf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return DecodedRune{b0, 1};
  // 0 marks a byte that cannot begin a sequence: a continuation byte, 0xc0 and 0xc1 (overlong
  // forms only), or anything above 0xf4.
  const std::size_t need = b0 >= 0xf0 && b0 <= 0xf4 ? 4 : b0 >= 0xe0 && b0 < 0xf0 ? 3 : b0 >= 0xc2 && b0 < 0xe0 ? 2 : 0;
  if (need == 0 || text.size() < need) return std::nullopt;
  // The mask drops the length bits of the first byte; each later byte adds six bits. For e2 82 ac:
  // 0x2, then 0x82, then 0x20ac.
  char32_t r = b0 & (need == 2 ? 0x1f : need == 3 ? 0x0f : 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    r = r << 6 | (b & 0x3f);
  }
  const char32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
  if (r < minimum || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return std::nullopt;
  return DecodedRune{r, need};
}

bool isUnicodeWhiteSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

bool containsUnicodeWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const auto rune = decodeUtf8(text);
    if (rune && isUnicodeWhiteSpace(rune->codePoint)) return true;
    text.remove_prefix(rune ? rune->length : 1);
  }
  return false;
}

bool startsOrEndsWithUnicodeWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  if (const auto first = decodeUtf8(text); first && isUnicodeWhiteSpace(first->codePoint)) return true;
  // The last character begins at most four bytes before the end.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto last = decodeUtf8(text.substr(text.size() - back));
    // The sequence must reach exactly to the end. With U+3000 last (e3 80 80), one and two bytes
    // back fail on continuation bytes and three succeed.
    if (last && last->length == back) return isUnicodeWhiteSpace(last->codePoint);
  }
  return false;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto rune = decodeUtf8(text);
    if (!rune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = rune->codePoint;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(0, rune->length));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            // Here \x means a code point below 0x80, while an invalid byte is always 0x80 or
            // above, so the two uses cannot be confused.
            out += fmt::format("\\x{:02x}", std::uint32_t(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", std::uint32_t(r));
          } else {
            out += fmt::format("\\U{:08x}", std::uint32_t(r));
          }
      }
    }
    text.remove_prefix(rune->length);
  }
  return out + "\"";
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // Starting crossed over makes text of white space alone come out empty. For " a b " they end as
  // 1 and 4, giving "a b".
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto rune = decodeUtf8(s.substr(i));
    const std::size_t length = rune ? rune->length : 1;
    if (!rune || !isUnicodeWhiteSpace(rune->codePoint)) {
      begin = std::min(begin, i);
      end = i + length;
    }
    i += length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace halvirvpn::base
