#include "platform/windows/wide_path.h"

#include "platform/windows/system_error.h"
#include "platform/windows/unicode.h"

namespace halvirvpn::platform::windows {
namespace {

// Paths this long may no longer work without the long-path prefix (a folder
// needs room for an 8.3 name below the classic limit of 260).
constexpr std::size_t kLongPathLength = MAX_PATH - 12;

}  // namespace

base::Result<std::wstring> fullPathName(const std::wstring& path) {
  std::wstring full;
  for (DWORD n = DWORD(path.size()) + MAX_PATH; n > full.size();) {
    full.resize(n);  // the size it needs, with its terminating NUL
    n = ::GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0) return base::Error(errorText(::GetLastError()));
    if (n < full.size()) full.resize(n);
  }
  return full;
}

base::Result<std::wstring> widePath(std::string_view operation, std::string_view path) {
  auto wide = widen(path);
  if (!wide) return base::Error(fmt::format("{} {}: {}", operation, path, wide.error().message()));
  // Beyond the classic length limit the system takes only a full path with
  // the "\\?\" prefix (and backslashes alone); shorter ones stay as given.
  if (wide->size() < kLongPathLength || wide->starts_with(LR"(\\?\)")) return wide;
  auto full = fullPathName(*wide);
  if (!full) return base::Error(fmt::format("{} {}: {}", operation, path, full.error().message()));
  if (full->starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full->substr(2);
  return LR"(\\?\)" + *full;
}

}  // namespace halvirvpn::platform::windows
