// Version texts x.y.z: three unsigned 64-bit components without leading
// zeros, ordered component by component.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/build_settings.h"
#include "base/error.h"

namespace halvirvpn::updater {

// The version of this program; the current version of a root without a
// pointer.
inline constexpr std::string_view kBuiltInVersion = base::settings::kProgramVersion;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// Trims nothing: callers trim texts read from files themselves.
base::Result<Version> parseVersion(std::string_view text);

// -1, 0 or +1 for a against b; the first text that does not parse fails.
base::Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace halvirvpn::updater
