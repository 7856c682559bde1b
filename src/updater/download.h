// Downloading the update archive: streamed to a temporary file in the root
// and hashed in the same pass, never held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace halvirvpn::updater {

inline constexpr std::uint64_t kDownloadLimitBytes = 104857600;

// Told the bytes received so far, once before the body and after each piece
// of it, with the total when the server declared one.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The path of the downloaded file, whose SHA-256 matched `expectedSHA256`.
// The caller deletes it. `progress` may be empty.
base::Result<std::string> downloadUpdate(const base::ContextPtr& ctx, http::Client& client,
                                         const std::string& root, const std::string& url,
                                         const std::string& expectedSHA256, const DownloadProgress& progress);

}  // namespace halvirvpn::updater
