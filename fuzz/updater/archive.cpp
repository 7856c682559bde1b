// Whole update archives, extracted the way an update stages a version: into
// an empty folder. Whatever the archive holds, nothing may appear outside
// that folder, and nothing inside it but folders and regular files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "scratch_folder.h"
#include "updater/extract.h"

using namespace halvirvpn;
namespace fs = std::filesystem;

namespace {

// Only regular files and folders, and no more bytes than the extraction
// limit.
bool onlyPlainFiles(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    if (fs::is_regular_file(status)) {
      total += entry.file_size();
    } else if (!fs::is_directory(status)) {
      return false;
    }
  }
  return total <= updater::kMaxExtractedBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& scratch = fuzz::scratchFolder();
  const fs::path archive = scratch / "update.zip";
  // Two levels down, so that a step out of the stage lands where it is seen.
  const fs::path outer = scratch / "outer";
  const fs::path stage = outer / "stage";
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  fs::create_directories(stage);

  auto extracted = updater::extractZip(archive.string(), stage.string());
  if (!extracted && extracted.error().message().empty()) __builtin_trap();

  for (auto it = fs::recursive_directory_iterator(scratch); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == stage) {
      it.disable_recursion_pending();
    } else if (it->path() != archive && it->path() != outer) {
      __builtin_trap();
    }
  }
  if (!onlyPlainFiles(stage)) __builtin_trap();
  fs::remove_all(stage);
  return 0;
}
