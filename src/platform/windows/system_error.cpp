/*
 * Turns Windows error codes into short message texts and into the error kinds that callers can
 * branch on.
 */
#include "platform/windows/system_error.h"

#include "base/ascii.h"
#include "platform/windows/unicode.h"

namespace halvirvpn::platform::windows {

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  ::LocalFree(buffer);
  // Trimming comes before the lower-casing: "Access is denied. " loses its space and full stop and
  // ends as "access is denied". A code without a system text leaves nothing here and falls back to
  // its number.
  while (!text.empty() && (text.back() == ' ' || text.back() == '.' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("system error {}", code);
  return base::lowerFirstWord(std::move(text));
}

base::Error::Kind errorKind(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::Error::Kind::NotFound;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return base::Error::Kind::AlreadyExists;
  return base::Error::Kind::Other;
}

}  // namespace halvirvpn::platform::windows
