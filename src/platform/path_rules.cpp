/*
 * Works on the text of paths, apart from checkOwnFolders, which also has the folders themselves
 * judged. rootLength says how many leading characters form the root, and parentDirectory and
 * fileName rely on it so that they don't cut into that part. checkOwnFolders takes the parent
 * folder of a path, finds whether it lies in one of the user's directories, and judges each level
 * from there down, stopping at the first error or missing folder. The device name test stands
 * apart and looks at a single name.
 */
#include "platform/path_rules.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.h"
#include "platform/files.h"

namespace halvirvpn::platform {
namespace {

constexpr bool isSeparator(char c) { return kPathSeparators.find(c) != std::string_view::npos; }

#ifdef _WIN32
// Paths name the same file whatever the letter case and separator.
constexpr bool samePathCharacter(char a, char b) {
  return (isSeparator(a) && isSeparator(b)) || base::toLowerAscii(a) == base::toLowerAscii(b);
}
#else
constexpr bool samePathCharacter(char a, char b) { return a == b; }
#endif

// True when `folder` is `dir` or lies below it.
bool isWithin(std::string_view folder, std::string_view dir) {
  // The size test comes first because std::equal reads as many characters of `folder` as `dir`
  // has. The separator test keeps "/u/.config2" from passing as part of "/u/.config".
  return folder.size() >= dir.size() && std::equal(dir.begin(), dir.end(), folder.begin(), samePathCharacter) &&
         (folder.size() == dir.size() || isSeparator(folder[dir.size()]));
}

}  // namespace

std::size_t rootLength(std::string_view path) {
#ifdef _WIN32
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // "C:\x" has a root of 3, while the drive-relative "C:x" has one of 2.
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // "\\\\server\\share\\": two more elements belong to the root.
    std::size_t end = 2;
    // For "\\server\share\dir" `end` goes from 2 to 9 to 15, just past the separator after the
    // share; a shorter path stops at its own end.
    for (int element = 0; element < 2 && end < path.size(); ++element) {
      end = std::min(path.find_first_of(kPathSeparators, end), path.size());
      if (end < path.size()) ++end;
    }
    return end;
  }
#endif
  return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

bool matchesReservedDeviceName(std::string_view name) {
  // The base of the name: up to the first "." or ":", trailing spaces removed.
  name = name.substr(0, std::min(name.find_first_of(".:"), name.size()));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);

  constexpr std::array<std::string_view, 6> kNames{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto reserved : kNames)
    if (base::equalsIgnoringAsciiCase(name, reserved)) return true;
  if (name.size() < 4) return false;
  std::string_view prefix = name.substr(0, 3);
  if (!base::equalsIgnoringAsciiCase(prefix, "COM") && !base::equalsIgnoringAsciiCase(prefix, "LPT")) return false;
  std::string_view digit = name.substr(3);
  constexpr std::array<std::string_view, 3> kSuperscripts{"\u00b9", "\u00b2", "\u00b3"};
  // Exactly one digit from 1 to 9 counts, so "COM0" and "COM10" are ordinary names. The
  // superscripts take more than one byte in UTF-8 and are therefore compared as strings.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return std::find(kSuperscripts.begin(), kSuperscripts.end(), digit) != kSuperscripts.end();
}

std::string parentDirectory(const std::string& path) {
  const std::size_t root = rootLength(path);
  const auto slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos || slash < root) return root == 0 ? "." : path.substr(0, root);
  // Steps back over doubled separators, so "/a//b" gives "/a".
  const auto end = path.find_last_not_of(kPathSeparators, slash);
  if (end == std::string::npos || end < root) return path.substr(0, root);  // only separators after the root
  return path.substr(0, end + 1);
}

std::string fileName(const std::string& path) {
  const std::size_t root = rootLength(path);
  const auto end = path.find_last_not_of(kPathSeparators);
  if (end == std::string::npos || end < root) return "";
  const auto slash = path.find_last_of(kPathSeparators, end);
  // Without a separator after the root the name starts right at the root's end: "C:x" gives "x".
  const std::size_t start = slash == std::string::npos || slash < root ? root : slash + 1;
  return path.substr(start, end + 1 - start);
}

base::Status checkOwnFolders(const std::string& path) {
  const std::string folder = parentDirectory(path);
  // Kept as a length because the candidate strings end with the loop; isWithin matched character
  // by character, so it fits `folder` too.
  std::optional<std::size_t> rootEnd;
  for (const auto& candidate : {userConfigDir(), userDataDir()}) {
    if (!candidate) continue;
    std::string_view dir = *candidate;
    while (dir.size() > std::max<std::size_t>(rootLength(dir), 1) && isSeparator(dir.back())) dir.remove_suffix(1);
    if (isWithin(folder, dir)) rootEnd = dir.size();
  }
  if (!rootEnd) return base::Status::success();
  // Top down, so that a folder is judged only once the one above it is trusted.
  for (std::size_t end = *rootEnd;; end = std::min(folder.find_first_of(kPathSeparators, end + 1), folder.size())) {
    auto trusted = checkOwnFolder(folder.substr(0, end));
    if (!trusted) return trusted.error();
    if (!*trusted || end == folder.size()) break;  // a missing folder is made private later
  }
  return base::Status::success();
}

}  // namespace halvirvpn::platform
