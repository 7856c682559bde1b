/*
 * Carries out an update under an exclusive lock: inspect, download, unpack into a staging folder,
 * rename that folder to its version name, then switch the current version. The order matters,
 * because the version folder appears under its final name only once it is filled and marked, and
 * the switch comes last, so a failure in an earlier step leaves the current version as it was.
 */
#include "updater/install.h"


#include "platform/files.h"
#include "updater/download.h"
#include "updater/extract.h"
#include "updater/layout.h"
#include "updater/temporary_path.h"

namespace halvirvpn::updater {
namespace {

constexpr unsigned kLockFileMode = 0600;
constexpr unsigned kStagingDirectoryMode = 0755;
constexpr unsigned kMarkerFileMode = 0600;

// Writes the version and a newline into the marker file, then syncs and closes it, so that write
// errors surface before the folder is renamed. The marker must not exist yet; safeArchivePath
// keeps archives from supplying one.
base::Status markStaged(const std::string& staging, std::string_view version) {
  auto marker = platform::createExclusive(joinPath(staging, kVersionMarkerName), kMarkerFileMode);
  if (!marker) return marker.error().wrap("could not mark staged update");
  if (auto written = marker->write(std::string(version) + "\n"); !written) {
    (void)marker->close();
    return written.error().wrap("could not mark staged update");
  }
  if (auto synced = marker->sync(); !synced) {
    (void)marker->close();
    return synced.error().wrap("could not sync staged update marker");
  }
  if (auto closed = marker->close(); !closed) return closed.error().wrap("could not close staged update marker");
  return base::Status::success();
}

}  // namespace

// The lock lasts as long as the returned object, so the caller must hold on to it for the whole
// update.
base::Result<platform::FileLock> acquireUpdateLock(const std::string& root) {
  return platform::lockFileExclusive(joinPath(root, kLockFileName), kLockFileMode);
}

base::Status installArchive(const std::string& versionsDir, const std::string& target, std::string_view version,
                            const std::string& archive) {
  // Staging sits beside the final folder, inside the versions directory, so the rename does not
  // have to cross file systems.
  const std::string stagingPath = joinPath(versionsDir, temporaryName(".staging-", ""));
  if (auto made = platform::createDirectories(stagingPath, kStagingDirectoryMode); !made) {
    return made.error().wrap("could not create update staging directory");
  }
  const TemporaryPath staging(stagingPath);

  HALVIRVPN_TRY(extractZip(archive, stagingPath));
  if (!platform::existsAs(joinPath(stagingPath, kProgramFileName), platform::FileKind::Regular)) {
    return base::errorf("update archive is missing {}", kProgramFileName);
  }
  // Marked only after extraction and the program file check, so a folder without a marker is an
  // unfinished one.
  HALVIRVPN_TRY(markStaged(stagingPath, version));
  // Once this succeeds nothing is left at the staging path for `staging` to act on.
  if (auto renamed = platform::renamePath(stagingPath, target); !renamed) {
    return renamed.error().wrap("could not install update version");
  }
  return base::Status::success();
}

base::Result<UpdateOutcome> applyUpdate(const base::ContextPtr& ctx, http::Client& client,
                                        const std::string& root, std::string_view builtInVersion,
                                        const DownloadProgress& progress) {
  if (root.empty()) return base::makeError("update requires a managed installation root");
  // Links followed, as a user naming the root through one expects.
  if (!platform::existsAs(root, platform::FileKind::Directory)) {
    return base::makeError("update installation root is unavailable");
  }
  // Taken before the inspection, so the status that decides the update cannot be made stale by
  // another updater holding the same lock. It is held until this function returns.
  auto lock = acquireUpdateLock(root);
  if (!lock) return lock.error().wrap("another update is running");

  auto inspection = inspectUpdate(ctx, client, root, builtInVersion);
  if (!inspection) return inspection.error();
  UpdateOutcome outcome{inspection->status, false};
  if (!outcome.status.Configured) return base::makeError("updates are not configured");
  // Being up to date is a success with `updated` still false, while missing configuration is an
  // error.
  if (!outcome.status.UpdateAvailable) return outcome;

  const std::string versionsDir = joinPath(root, kVersionsDirName);
  const auto versionsKind = platform::fileKind(versionsDir);
  if (!versionsKind || *versionsKind != platform::FileKind::Directory) {
    return base::makeError("managed versions directory is unavailable");
  }

  // Both `asset` and `manifest` are dereferenced unchecked, so inspectUpdate must fill them
  // whenever it reports an available update. The references point into `inspection`, which has to
  // outlive them.
  const UpdateAsset& asset = *inspection->asset;
  auto downloaded = downloadUpdate(ctx, client, root, asset.URL, asset.SHA256, progress);
  if (!downloaded) return downloaded.error();
  // Takes over the file that downloadUpdate left to its caller, and lives until the function ends
  // because installArchive still reads the archive.
  const TemporaryPath download(*downloaded);

  const std::string& version = inspection->manifest->Version;
  const std::string target = joinPath(versionsDir, version);
  // A version already installed in full, for example when an earlier run failed at the switch, is
  // not unpacked again. Anything else found at that path is reported and left untouched.
  if (!installedVersion(target, version)) {
    const auto targetKind = platform::fileKind(target);
    if (!targetKind) return targetKind.error().wrap("could not inspect version directory");
    if (*targetKind != platform::FileKind::Missing) {
      return base::errorf("version directory {} already exists and is not a complete update", version);
    }
    HALVIRVPN_TRY(installArchive(versionsDir, target, version, download.path()));
  }

  if (auto switched = writeCurrentVersion(root, version); !switched) {
    return switched.error().wrap("could not switch current version");
  }
  // The status was read before the switch, so the new version is filled in by hand; the other
  // fields keep their inspected values.
  outcome.status.CurrentVersion = version;
  outcome.updated = true;
  return outcome;
}

}  // namespace halvirvpn::updater
