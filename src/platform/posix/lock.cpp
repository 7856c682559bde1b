/*
 * Locks the first byte of a file, created when missing, against other holders. The lock belongs to
 * the open file description, not to the process, so a second open() in the same process conflicts
 * too. It lasts while the FileLock keeps its descriptor open.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace halvirvpn::platform {
namespace {

struct flock firstByte(short type) {
  // The braces also zero l_pid, which F_OFD_SETLK requires.
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  return region;
}

}  // namespace

void FileLock::release() {
  if (file_ == kNoFile) return;
  struct flock region = firstByte(F_UNLCK);
  (void)::fcntl(file_, F_OFD_SETLK, &region);  // closing drops it anyway
  ::close(file_);
  file_ = kNoFile;
}

base::Result<FileLock> lockFileExclusive(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  FileLock lock(fd);
  struct flock region = firstByte(F_WRLCK);
  // Does not wait: a lock held elsewhere fails at once.
  if (::fcntl(fd, F_OFD_SETLK, &region) != 0) {
    return base::errorf("lock {}: {}", path, std::strerror(errno));
  }
  return lock;
}

}  // namespace halvirvpn::platform
