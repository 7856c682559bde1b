#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "platform/native_file.h"

namespace halvirvpn::platform {

// An exclusive lock on the first byte of a file, taken without waiting
// (LockFileEx with EXCLUSIVE | FAIL_IMMEDIATELY on Windows; an
// open-file-description lock here, so two handles in one process also
// exclude each other). The system drops it when the process ends, so a
// crashed holder never blocks the next one.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : file_(std::exchange(other.file_, kNoFile)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      file_ = std::exchange(other.file_, kNoFile);
    }
    return *this;
  }
  // Unlocks and closes the file.
  ~FileLock() { release(); }

 private:
  friend base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned mode);
  explicit FileLock(NativeFile file) : file_(file) {}
  void release();
  NativeFile file_ = kNoFile;
};

// Opens `path` for reading and writing, creating it with `mode` when missing
// (never truncating it), and locks it. A lock held elsewhere fails at once
// with the system's error.
base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned mode);

}  // namespace halvirvpn::platform
