/*
 * Turns x.y.z text into three numbers and orders two such texts by them. Parsing splits at the
 * dots first, then checks and converts each part; comparing numbers rather than characters puts
 * 1.10.0 above 1.9.0.
 */
#include "updater/version.h"

#include <array>
#include <limits>

#include "base/text.h"

namespace halvirvpn::updater {

base::Result<Version> parseVersion(std::string_view text) {
  const auto formatError = [&] { return base::errorf("version {} must use numeric x.y.z format", base::quote(text)); };

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t dot = rest.find('.');
    if (count == parts.size()) return formatError();
    parts[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return formatError();

  std::array<std::uint64_t, 3> values{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Text such as 1..2 gives an empty part. A lone 0 passes, 01 does not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return formatError();
    for (const char c : part) {
      // Bytes of a multi-byte character are never ASCII digits, so only
      // "0" to "9" pass.
      if (c < '0' || c > '9') return formatError();
    }
    std::uint64_t value = 0;
    for (const char c : part) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, because unsigned overflow wraps silently: 1844674407370955161
      // may still take a final 5, which gives the maximum, but not a 6.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return base::errorf("version {} is out of range", base::quote(text));
      }
      value = value * 10 + digit;
    }
    values[i] = value;
  }
  return Version{values[0], values[1], values[2]};
}

base::Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto left = parseVersion(a);
  if (!left) return left.error();
  auto right = parseVersion(b);
  if (!right) return right.error();
  if (*left < *right) return -1;
  if (*left > *right) return 1;
  return 0;
}

}  // namespace halvirvpn::updater
