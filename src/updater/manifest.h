// Whether a newer signed version is offered, and where to get it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace halvirvpn::updater {

inline constexpr std::size_t kManifestLimitBytes = 1048576;

struct UpdateAsset {
  std::string URL;
  std::string SHA256;
};

struct UpdateManifest {
  std::string Version;
  std::map<std::string, UpdateAsset> Assets;
};

struct UpdateStatus {
  bool Configured = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
};

// One compact JSON object in the order configured, current_version,
// latest_version, update_available.
std::string encodeUpdateStatus(const UpdateStatus& status);

// One JSON value; unknown members are ignored.
base::Result<UpdateManifest> decodeUpdateManifest(std::string_view bytes);

struct Inspection {
  UpdateStatus status;
  std::optional<UpdateManifest> manifest;  // when one was read and is not older
  std::optional<UpdateAsset> asset;        // when an update is available
};

base::Result<Inspection> inspectUpdate(const base::ContextPtr& ctx, http::Client& client,
                                       const std::string& root, std::string_view builtInVersion);

base::Result<UpdateStatus> checkForUpdate(const base::ContextPtr& ctx, http::Client& client,
                                          const std::string& root, std::string_view builtInVersion);

}  // namespace halvirvpn::updater
