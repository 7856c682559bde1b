// Errors of failed Windows calls, worded like the rest of the program's
// messages ("<operation> <path>: <reason>"), the reason being the system's
// own text for the code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::platform::windows {

// The system's message for a Windows or Winsock error code, in UTF-8,
// lower-cased like strerror's and without the final full stop.
std::string errorText(DWORD code);

// A missing file or folder is NotFound, an existing name AlreadyExists.
base::Error::Kind errorKind(DWORD code);

inline base::Error pathError(std::string_view operation, std::string_view path, DWORD code = ::GetLastError()) {
  return base::Error(fmt::format("{} {}: {}", operation, path, errorText(code)), errorKind(code));
}

inline base::Error systemError(std::string_view operation, DWORD code = ::GetLastError()) {
  return base::Error(fmt::format("{}: {}", operation, errorText(code)), errorKind(code));
}

}  // namespace halvirvpn::platform::windows
