/*
 * Converts between UTF-8 and UTF-16, measuring the result with a first call and filling it with a
 * second. widen() reports bad input as an error, while narrow() has no error to return and gives
 * an empty string.
 */
#include "platform/windows/unicode.h"

#include <windows.h>

#include <limits>

namespace halvirvpn::platform::windows {

base::Result<std::wstring> widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Error("text contains a NUL character");
  if (text.empty()) return std::wstring();
  if (text.size() > std::size_t(std::numeric_limits<int>::max())) return base::Error("text is too long");
  // The explicit size means no terminating NUL is counted: the two bytes of "é" give a length of
  // 1.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (length <= 0) return base::Error("text is not valid UTF-8");
  std::wstring wide(std::size_t(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > std::size_t(std::numeric_limits<int>::max())) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(std::size_t(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace halvirvpn::platform::windows
