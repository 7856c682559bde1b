// The entry names of a ZIP file exactly as its central directory records
// them. The ZIP library hands names back as C strings with any NUL turned
// into a space, so a name that hides a NUL can only be seen here.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace halvirvpn::updater {

// Every entry name, raw bytes, in central-directory order (ZIP64 included).
base::Result<std::vector<std::string>> recordedEntryNames(const std::string& archivePath);

}  // namespace halvirvpn::updater
