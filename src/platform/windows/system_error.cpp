#include "platform/windows/system_error.h"

#include "base/ascii.h"
#include "platform/windows/unicode.h"

namespace halvirvpn::platform::windows {
namespace {

// Paths this long may no longer work without the long-path prefix (a folder
// needs room for an 8.3 name below the classic limit of 260).
constexpr std::size_t kLongPathLength = MAX_PATH - 12;

}  // namespace

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  ::LocalFree(buffer);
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

base::Result<std::wstring> widePath(std::string_view operation, std::string_view path) {
  auto wide = widen(path);
  if (!wide) return base::Error(fmt::format("{} {}: {}", operation, path, wide.error().message()));
  // Beyond the classic length limit the system takes only a full path with
  // the "\\?\" prefix (and backslashes alone); shorter ones stay as given.
  if (wide->size() < kLongPathLength || wide->starts_with(LR"(\\?\)")) return wide;
  std::wstring full;
  for (DWORD n = DWORD(wide->size()) + MAX_PATH; n > full.size();) {
    full.resize(n);  // the size it needs, with its terminating NUL
    n = ::GetFullPathNameW(wide->c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0) return pathError(operation, path);
    if (n < full.size()) full.resize(n);
  }
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace halvirvpn::platform::windows
