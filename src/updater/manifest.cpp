/*
 * Reads a signed manifest and decides whether it offers a version newer than the current one. The
 * current version is found first, then the manifest address from the settings, then the manifest
 * is fetched, verified, decoded and compared. Each step returns early on failure, and an
 * installation without an address ends early as a success. The result gains an asset only after
 * its address and hash have passed their checks.
 */
#include "updater/manifest.h"

#include "base/ascii.h"
#include "base/json.h"
#include "updater/fetch.h"
#include "updater/layout.h"
#include "updater/settings.h"
#include "updater/signature.h"
#include "updater/validate.h"
#include "updater/version.h"

namespace halvirvpn::updater {
namespace {

// Null gives an asset with empty fields. The address and hash are only read here; inspectUpdate
// checks them, and only for the platform it runs on.
base::Result<UpdateAsset> decodeAsset(const base::json::Json& value) {
  UpdateAsset asset;
  if (value.is_null()) return asset;
  if (!value.is_object()) return base::makeError("an asset must be a JSON object");
  for (const auto& [key, member] : value.items()) {
    if (keyNamesField(key, "url")) HALVIRVPN_TRY(readTextField(member, "url", asset.URL));
    if (keyNamesField(key, "sha256")) HALVIRVPN_TRY(readTextField(member, "sha256", asset.SHA256));
  }
  return asset;
}

// Null leaves the map as it was. One malformed asset fails the whole manifest, even when it
// belongs to another platform.
base::Status decodeAssets(const base::json::Json& value, std::map<std::string, UpdateAsset>& assets) {
  if (value.is_null()) return base::Status::success();
  if (!value.is_object()) return base::makeError("field \"assets\" must be a JSON object");
  for (const auto& [platform, member] : value.items()) {
    auto asset = decodeAsset(member);
    if (!asset) return asset.error();
    // Platform names are kept exactly as written, unlike field names, which match in any letter
    // case.
    assets[platform] = std::move(*asset);
  }
  return base::Status::success();
}

}  // namespace

std::string encodeUpdateStatus(const UpdateStatus& status) {
  base::json::OrderedJson json;
  json["configured"] = status.Configured;
  json["current_version"] = status.CurrentVersion;
  json["latest_version"] = status.LatestVersion;
  json["update_available"] = status.UpdateAvailable;
  return base::json::encode(json);
}

// A null document decodes to a manifest with an empty version and no assets, which the caller has
// to judge.
base::Result<UpdateManifest> decodeUpdateManifest(std::string_view bytes) {
  auto document = base::json::parse(bytes);
  if (!document) return document.error();
  UpdateManifest manifest;
  if (document->is_null()) return manifest;
  if (!document->is_object()) return base::makeError("the manifest must be a JSON object");
  for (const auto& [key, value] : document->items()) {
    if (keyNamesField(key, "version")) HALVIRVPN_TRY(readTextField(value, "version", manifest.Version));
    if (keyNamesField(key, "assets")) HALVIRVPN_TRY(decodeAssets(value, manifest.Assets));
  }
  return manifest;
}

// Steps run from local to remote: a bad pointer or bad settings are reported before any request is
// made. On success the filled members of the result tell the cases apart: no manifest means not
// configured, a manifest without an asset means up to date.
base::Result<Inspection> inspectUpdate(const base::ContextPtr& ctx, http::Client& client,
                                       const std::string& root, std::string_view builtInVersion) {
  Inspection result;
  auto current = currentVersion(root, builtInVersion);
  if (!current) return current.error();
  result.status.CurrentVersion = *current;

  auto configuredUrl = loadUpdateSettings(root);
  if (!configuredUrl) return configuredUrl.error();
  const std::string manifestUrl(base::trimAsciiSpace(*configuredUrl));
  // Without an address the status still carries the current version, and Configured stays false.
  if (manifestUrl.empty()) return result;
  result.status.Configured = true;

  const auto url = validateHTTPSURL(manifestUrl);
  if (!url) return url.error().wrap("invalid update manifest URL");
  // The signature's address is this text with ".sig" added at the end. With a query, "m.json?x=1"
  // would become "m.json?x=1.sig", which no longer names a file beside the manifest.
  if ((url->query && !url->query->empty()) || (url->fragment && !url->fragment->empty())) {
    return base::makeError("invalid update manifest URL: query and fragment are not supported");
  }

  auto body = fetchHTTPS(ctx, client, manifestUrl, kManifestLimitBytes);
  if (!body) return body.error().wrap("could not read update manifest");
  // Nothing of the manifest is looked at before its signature is verified.
  if (auto verified = verifyUpdateManifestSignature(ctx, client, manifestUrl, *body); !verified) {
    return verified.error().wrap("could not verify update manifest");
  }
  // The bytes decoded are the very ones that were verified; fetching again here would break that
  // tie.
  auto manifest = decodeUpdateManifest(*body);
  if (!manifest) return manifest.error().wrap("invalid update manifest");

  auto order = compareVersions(manifest->Version, result.status.CurrentVersion);
  if (!order) return order.error().wrap("invalid update manifest version");
  // A valid signature does not show that a manifest is recent, since an old one still verifies.
  // This comparison is what refuses a step back, for example from 1.3.0 to 1.2.0.
  if (*order < 0) {
    return base::errorf("manifest version {} is older than current version {}", manifest->Version,
                        result.status.CurrentVersion);
  }
  result.status.LatestVersion = manifest->Version;
  // At the same version the assets are not looked at, so a manifest lacking this platform is still
  // accepted.
  if (*order == 0) {
    result.manifest = std::move(*manifest);
    return result;
  }

  const auto asset = manifest->Assets.find(std::string(kPlatformKey));
  if (asset == manifest->Assets.end()) return base::errorf("update manifest has no asset for {}", kPlatformKey);
  if (const auto assetUrl = validateHTTPSURL(asset->second.URL); !assetUrl) {
    return assetUrl.error().wrap("invalid update asset URL");
  }
  HALVIRVPN_TRY(validateSHA256(asset->second.SHA256));

  // Set only after the address and the hash are validated, so a caller that sees it true also
  // finds the asset filled.
  result.status.UpdateAvailable = true;
  result.asset = asset->second;
  result.manifest = std::move(*manifest);
  return result;
}

// Runs the full inspection, network requests included, and keeps only the status.
base::Result<UpdateStatus> checkForUpdate(const base::ContextPtr& ctx, http::Client& client,
                                          const std::string& root, std::string_view builtInVersion) {
  auto inspection = inspectUpdate(ctx, client, root, builtInVersion);
  if (!inspection) return inspection.error();
  return std::move(inspection->status);
}

}  // namespace halvirvpn::updater
