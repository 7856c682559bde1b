// Installing an offered update: under the update lock, check, download,
// unpack into a staging folder, mark it, move it into place and switch the
// pointer. A failure never changes the pointer.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "platform/lock.h"
#include "updater/download.h"
#include "updater/manifest.h"

namespace halvirvpn::updater {

// Held from before the check until the update ends.
base::Result<platform::FileLock> acquireUpdateLock(const std::string& root);

// Unpacks `archive` into a new staging folder in `versionsDir`, marks it as
// `version` and renames it to `target`.
base::Status installArchive(const std::string& versionsDir, const std::string& target, std::string_view version,
                            const std::string& archive);

struct UpdateOutcome {
  UpdateStatus status;
  bool updated = false;
};

// `progress` follows the download, when there is one.
base::Result<UpdateOutcome> applyUpdate(const base::ContextPtr& ctx, http::Client& client,
                                        const std::string& root, std::string_view builtInVersion,
                                        const DownloadProgress& progress = {});

}  // namespace halvirvpn::updater
