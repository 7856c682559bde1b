/*
 * Walks a text one UTF-8 sequence at a time and builds a quoted copy for messages. A valid
 * readable character is copied with its original bytes, while others become escapes. Bytes that
 * are not valid UTF-8 are escaped singly, so any input gives a result.
 */
#include "updater/quote.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace halvirvpn::updater {
namespace {

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// One UTF-8 sequence at the start of `text`; nothing for an invalid one.
std::optional<Decoded> decodeUtf8(std::string_view text) {
  // The cast matters because plain char may be signed, which would spoil the comparisons below.
  // The text must not be empty, as its first byte is read unchecked; the loop in quote ensures
  // that.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  // The lead byte gives the length and the top bits. For C3 A9, cp starts as 3, and the loop makes
  // it (3 << 6) | 0x29, which is E9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // A value below the minimum was written in more bytes than it needs: C0 AF would give 2F, under
  // 80. Surrogates and values past the Unicode range are refused too.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

// Control characters and the Unicode line and paragraph separators are
// escaped; other non-ASCII characters stay readable.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto decoded = decodeUtf8(text);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[0]));
      // Only one byte is dropped, so a valid character right after a broken sequence survives: E2
      // 41 gives \xe2 followed by A.
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = decoded->codePoint;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(0, decoded->length));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
        } else {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        }
    }
    text.remove_prefix(decoded->length);
  }
  out += '"';
  return out;
}

}  // namespace halvirvpn::updater
