// Rules about paths that both implementations share: the platform's path
// grammar, the reserved device names, and the walk that checks the folders
// on the way to a secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::platform {

// The characters that separate path elements: "/" here; "\\" and "/" on Windows.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The length of the root that `path` starts with, 0 for a relative path:
// "/" here; on Windows also a drive ("C:\\", or "C:" for the drive's current
// folder) and a share ("\\\\server\\share\\").
std::size_t rootLength(std::string_view path);

// Our own test of a reserved Windows device name for one path element (see
// isReservedDeviceName).
bool matchesReservedDeviceName(std::string_view name);

// Judges one folder for checkOwnFolders: true when it can be trusted with
// secrets, false when it does not exist yet. One per platform.
base::Result<bool> checkOwnFolder(const std::string& folder);

}  // namespace halvirvpn::platform
