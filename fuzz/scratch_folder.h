// A private folder for targets that must work on real files: made once per
// process under $TMPDIR and removed when the process exits normally.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halvirvpn::fuzz {

inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvirvpn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  // Registered after the path's destructor, so it runs while the path lives.
  [[maybe_unused]] static const int removal = std::atexit([] { std::filesystem::remove_all(folder); });
  return folder;
}

}  // namespace halvirvpn::fuzz
