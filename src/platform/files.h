#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::platform {

// The per-user configuration directory (%AppData% on Windows; on POSIX
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config).
base::Result<std::string> userConfigDir();

// "/" here, "\\" on Windows.
inline constexpr char kPathSeparator = '/';

// Replaces `target` by `source` in one step and makes the change durable
// before returning (MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH on
// Windows; rename(2) and an fsync of the folder here).
base::Status replaceFile(const std::string& source, const std::string& target);

// Reads at most `maxBytes` bytes of a file; a missing file fails with an
// error of kind NotFound.
base::Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// True for the reserved Windows device names (CON, NUL, COM1, LPT1, ...),
// with or without an extension and trailing dots or spaces, in any letter
// case; applied on every platform.
bool isReservedDeviceName(std::string_view name);

}  // namespace halvirvpn::platform
