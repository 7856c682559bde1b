// The update manifest once its signature holds: decoded, its version compared
// with this program's, and each asset's URL and digest checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"
#include "updater/validate.h"
#include "updater/version.h"

using namespace halvirvpn;

namespace {

void mustSay(const base::Status& status) {
  if (!status && status.error().message().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = updater::decodeUpdateManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) {
    mustSay(manifest.error());
    return 0;
  }
  auto order = updater::compareVersions(manifest->Version, updater::kBuiltInVersion);
  if (order) {
    // Versions are totally ordered.
    auto reverse = updater::compareVersions(updater::kBuiltInVersion, manifest->Version);
    if (!reverse || *reverse != -*order) __builtin_trap();
  } else {
    mustSay(order.error());
  }
  for (const auto& [platform, asset] : manifest->Assets) {
    auto url = updater::validateHTTPSURL(asset.URL);
    if (!url) mustSay(url.error());
    mustSay(updater::validateSHA256(asset.SHA256));
  }
  return 0;
}
