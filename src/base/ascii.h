// ASCII-only text helpers for protocol tokens (header names, schemes, host
// names, device names), where letter case must not depend on the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace halvirvpn::base {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

inline std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return toLowerAscii(c); });
  return out;
}

inline std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return toUpperAscii(c); });
  return out;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLowerAscii(x) == toLowerAscii(y); });
}

// Without spaces, tabs, carriage returns and line feeds at either end.
constexpr std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "Connection refused" becomes "connection refused"; "TLS ..." stays as is.
inline std::string lowerFirstWord(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = toLowerAscii(text[0]);
  }
  return text;
}

}  // namespace halvirvpn::base
