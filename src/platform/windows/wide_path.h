// Paths as the system takes them: UTF-16, and past the classic length limit
// in full with the long-path prefix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::platform::windows {

// `path` for the system's file calls, or the error of `operation` on it.
base::Result<std::wstring> widePath(std::string_view operation, std::string_view path);

// `path` made absolute against the working directory, "." and ".." parts
// resolved and "/" turned into "\\"; the error is the system's reason.
base::Result<std::wstring> fullPathName(const std::wstring& path);

}  // namespace halvirvpn::platform::windows
