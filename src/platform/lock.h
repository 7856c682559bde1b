#pragma once

#include <string>

#include "base/error.h"

namespace halvirvpn::platform {

// An exclusive lock on the first byte of a file, taken without waiting
// (LockFileEx with EXCLUSIVE | FAIL_IMMEDIATELY on Windows; an
// open-file-description lock here, so two handles in one process also
// exclude each other). The system drops it when the process ends, so a
// crashed holder never blocks the next one.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  // Unlocks and closes the file.
  ~FileLock();

 private:
  friend base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned mode);
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

// Opens `path` for reading and writing, creating it with `mode` when missing
// (never truncating it), and locks it. A lock held elsewhere fails at once
// with the system's error.
base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned mode);

}  // namespace halvirvpn::platform
