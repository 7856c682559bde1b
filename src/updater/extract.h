// Unpacking a verified update archive into an empty staging folder, with
// the defences against hostile archives: bounded entry count and size,
// directories and regular files only, and entry names that can neither
// leave the folder, name a device, nor replace the updater's own files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::updater {

inline constexpr std::uint64_t kMaxArchiveEntries = 20000;
inline constexpr std::uint64_t kMaxExtractedBytes = 262144000;

// The relative path an entry extracts to ("/"-separated); empty for a
// directory entry that names the destination itself and is skipped.
base::Result<std::string> safeArchivePath(std::string_view name, bool isDirectory);

// Unpacks every entry of the ZIP file at `archive` into `destination`, in
// central-directory order, streaming each entry to its file.
base::Status extractZip(const std::string& archive, const std::string& destination);

}  // namespace halvirvpn::updater
