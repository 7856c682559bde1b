/*
 * Takes an exclusive lock on a file, creating it if needed, and gives it up by unlocking and
 * closing the handle that carries it.
 */
#include "platform/lock.h"

#include <windows.h>

#include <utility>

#include "platform/windows/system_error.h"
#include "platform/windows/wide_path.h"

namespace halvirvpn::platform {
namespace {

// The first byte of the file, from offset 0.
constexpr DWORD kLockedBytes = 1;

}  // namespace

void FileLock::release() {
  // Makes a second release harmless.
  if (file_ == kNoFile) return;
  OVERLAPPED region{};
  (void)::UnlockFileEx(file_, 0, kLockedBytes, 0, &region);  // closing drops it anyway
  ::CloseHandle(file_);
  file_ = kNoFile;
}

base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned /*mode: access follows the folder*/) {
  auto wide = windows::widePath("open", path);
  if (!wide) return wide.error();
  // Full sharing lets other contenders open the file too, so they are turned away at the lock, not
  // here.
  const HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windows::pathError("open", path);
  FileLock lock(file);
  OVERLAPPED region{};
  // Fails at once if another handle holds the byte, even one in this process. An empty file works,
  // since Windows can lock past its end.
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedBytes, 0, &region)) {
    return windows::pathError("lock", path);
  }
  return lock;
}

}  // namespace halvirvpn::platform
