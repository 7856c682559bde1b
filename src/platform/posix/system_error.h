// Errors of failed system calls, worded like the rest of the program's
// messages: "<operation> <path>: <reason>".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace halvirvpn::platform::posix {

inline std::string errnoText(int code) { return base::lowerFirstWord(std::strerror(code)); }

// Codes without a kind of their own become Other, so a caller can tell those apart only by the
// message.
inline base::Error::Kind errnoKind(int code) {
  if (code == ENOENT) return base::Error::Kind::NotFound;
  if (code == EEXIST) return base::Error::Kind::AlreadyExists;
  if (code == ECONNREFUSED) return base::Error::Kind::Refused;
  if (code == ECONNRESET) return base::Error::Kind::Reset;
  if (code == ETIMEDOUT) return base::Error::Kind::TimedOut;
  return base::Error::Kind::Other;
}

// The default reads errno at the moment of the call, so nothing that might change it may run after
// the failed operation. For "open", "/a/b" and ENOENT the message begins "open /a/b: " and the
// kind is NotFound.
inline base::Error pathError(std::string_view operation, std::string_view path, int code = errno) {
  return base::Error(fmt::format("{} {}: {}", operation, path, errnoText(code)), errnoKind(code));
}

// Pthread functions return their error instead of setting errno; their callers pass it as `code`.
inline base::Error systemError(std::string_view operation, int code = errno) {
  return base::Error(fmt::format("{}: {}", operation, errnoText(code)), errnoKind(code));
}

}  // namespace halvirvpn::platform::posix
