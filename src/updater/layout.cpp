/*
 * Finds the root of a managed installation and reads or switches the version that is current in
 * it. An empty root stands for no managed installation, and the version compiled in then answers.
 * The pointer and the marker are small text files whose outer white space is dropped on reading,
 * so the newline the writer adds does not count. A switch fills a temporary file and then puts it
 * in the pointer's place, so the pointer itself is never written piece by piece.
 */
#include "updater/layout.h"

#include <array>

#include "base/ascii.h"
#include "base/codec.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/temporary_path.h"
#include "updater/version.h"

namespace halvirvpn::updater {
namespace {

constexpr std::size_t kRandomNameBytes = 12;
// The pointer and the marker hold one version text; anything far larger is
// not one.
constexpr std::size_t kVersionFileLimitBytes = 4096;
constexpr unsigned kPointerFileMode = 0600;

}  // namespace

std::string joinPath(std::string_view base, std::string_view name) {
  std::string path(base);
  // An empty base adds no separator, so the result stays the bare name instead of becoming an
  // absolute path.
  if (!path.empty() && path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
  path += name;
  return path;
}

std::string temporaryName(std::string_view prefix, std::string_view suffix) {
  std::array<std::byte, kRandomNameBytes> random{};
  base::randomBytes(random);
  return std::string(prefix) + base::hexEncode(random) + std::string(suffix);
}

std::optional<std::string> installRoot() {
  const std::string home = platform::environmentVariable("HALVIRVPN_HOME").value_or("");
  const std::string_view trimmed = base::trimAsciiSpace(home);
  if (!trimmed.empty()) {
    auto root = platform::absolutePath(std::string(trimmed));
    // A HALVIRVPN_HOME that is set but cannot be resolved ends the search; the executable's place
    // is not tried instead.
    if (!root) return std::nullopt;
    return *root;
  }

  const auto executable = platform::executablePath();
  if (!executable) return std::nullopt;
  // For root/versions/1.2.3/halvirvpn the inner call gives root/versions/1.2.3 and the outer one
  // root/versions. The name check below keeps a program started from some other folder from
  // claiming that folder as a root.
  const std::string versionsDir = platform::parentDirectory(platform::parentDirectory(*executable));
  if (!base::equalsIgnoringAsciiCase(platform::fileName(versionsDir), kVersionsDirName)) return std::nullopt;
  return platform::parentDirectory(versionsDir);
}

base::Result<std::string> currentVersion(const std::string& root, std::string_view builtIn) {
  if (!root.empty()) {
    auto content = platform::readFile(joinPath(root, kPointerFileName), kVersionFileLimitBytes);
    if (content) {
      const std::string_view version = base::trimAsciiSpace(*content);
      if (auto parsed = parseVersion(version); !parsed) return parsed.error().wrap("invalid current-version pointer");
      return std::string(version);
    }
    // Only a missing pointer falls through to the built-in version; one that is unreadable or
    // malformed is reported.
    if (!content.error().notFound()) return content.error().wrap("could not read current-version pointer");
  }
  if (auto parsed = parseVersion(builtIn); !parsed) return parsed.error().wrap("invalid embedded version");
  return std::string(builtIn);
}

bool installedVersion(const std::string& directory, std::string_view version) {
  const auto marker = platform::readFile(joinPath(directory, kVersionMarkerName), kVersionFileLimitBytes);
  // A missing or unreadable marker counts as not installed. The comparison is of text, not of
  // version order.
  return marker && base::trimAsciiSpace(*marker) == version;
}

base::Status writeCurrentVersion(const std::string& root, std::string_view version) {
  // The temporary file lies in the root itself, beside the pointer, so the replacement never has
  // to cross file systems.
  const std::string temporary = joinPath(root, temporaryName(".current-version-", ".tmp"));
  auto file = platform::createExclusive(temporary, kPointerFileMode);
  if (!file) return file.error();
  const TemporaryPath removeOnExit(temporary);

  HALVIRVPN_TRY(file->write(std::string(version) + "\n"));
  // The content must reach the disk before the name points to it, or a crash could leave an empty
  // pointer.
  HALVIRVPN_TRY(file->sync());
  HALVIRVPN_TRY(file->close());
  return replaceCurrentVersionFile(temporary, joinPath(root, kPointerFileName));
}

base::Status replaceCurrentVersionFile(const std::string& source, const std::string& target) {
  return platform::replaceFile(source, target);
}

}  // namespace halvirvpn::updater
