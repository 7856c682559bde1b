/*
 * Implements the file operations on POSIX calls and turns their errno into errors that name the
 * path. Open files are held as ReadableFile or WritableFile, where kNoFile marks a closed one.
 * Replacing a file combines syncPath() and renamePath(), so that both the content and the new name
 * reach the disk; removeAll() builds on listDirectory() and calls itself for what it finds.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/path_rules.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

using posix::pathError;

// Unset, empty and relative values all fail: "conf" falls through to $HOME, "/conf" is used.
bool isAbsoluteEnv(const char* value) { return value != nullptr && value[0] == '/'; }

bool isOwnOrAdministrators(uid_t owner) { return owner == ::geteuid() || owner == 0; }

base::Error unsafeFolder(const std::string& folder, std::string_view reason) {
  return base::Error(fmt::format("unsafe folder {}: {}", folder, reason));
}

// The extra flags limit what may be opened: O_NOFOLLOW refuses a symbolic link as the last
// element, O_DIRECTORY refuses all but a folder. fsync() works on a read-only descriptor too.
base::Status syncPath(const std::string& path, int flags) {
  posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return pathError("open", path);
  if (::fsync(fd.get()) != 0) return pathError("sync", path);
  return base::Status::success();
}

}  // namespace

base::Result<bool> checkOwnFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only ENOENT means "not there yet". Another failure, such as EACCES, stays an error, so the
    // caller does not take the folder for one still to be created.
    if (errno == ENOENT) return false;
    return pathError("lstat", folder);
  }
  // The owner of a link can point it elsewhere, so the link is judged first. stat() then refills
  // `st` with the target, and the checks below apply to that; a dangling link counts as missing.
  if (S_ISLNK(st.st_mode)) {
    if (!isOwnOrAdministrators(st.st_uid)) return unsafeFolder(folder, "a symbolic link owned by another user");
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return pathError("stat", folder);
    }
  }
  if (!S_ISDIR(st.st_mode)) return pathError("open", folder, ENOTDIR);
  if (!isOwnOrAdministrators(st.st_uid)) return unsafeFolder(folder, "owned by another user");
  // The mask is 0022: mode 0755 passes, while 0775 leaves 0020 and is refused. The sticky bit
  // makes no difference, so 1777 is refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafeFolder(folder, "writable by other users");
  return true;
}

base::Result<std::string> userConfigDir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); isAbsoluteEnv(config)) return std::string(config);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

base::Result<std::string> userDataDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); isAbsoluteEnv(data)) return std::string(data);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/share";
  }
  return base::Error("neither $XDG_DATA_HOME nor $HOME are defined");
}

base::Status replaceFile(const std::string& source, const std::string& target) {
  // The content reaches the disk before the name does, so a crash never
  // leaves an empty file in place of the old one.
  HALVIRVPN_TRY(syncPath(source, O_NOFOLLOW));
  HALVIRVPN_TRY(renamePath(source, target));
  // The new name is part of the parent folder's data, which needs its own sync. An error from here
  // comes after the target has been replaced.
  return syncPath(parentDirectory(target), O_DIRECTORY);
}

base::Result<ReadableFile> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path);
  ReadableFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path);
  // The size as of opening. A negative st_size is raised to 0, since the unsigned type would make
  // it huge.
  file.size_ = std::uint64_t(std::max<off_t>(st.st_size, 0));
  return file;
}

// May return fewer bytes than `room` holds, and 0 at the end of the file. pread() takes the offset
// with the call and leaves the descriptor's position alone.
base::Result<std::size_t> ReadableFile::readSomeAt(std::uint64_t offset, std::span<std::byte> room) {
  if (file_ == kNoFile) return pathError("read", path_, EBADF);
  for (;;) {
    const ssize_t n = ::pread(file_, room.data(), room.size(), off_t(offset));
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return pathError("read", path_);
  }
}

void ReadableFile::close() {
  if (file_ != kNoFile) ::close(std::exchange(file_, kNoFile));
}

bool isReservedDeviceName(std::string_view name) { return matchesReservedDeviceName(name); }

// Works on the text, without resolving links: in /srv, "a/../b/" becomes "/srv/a/../b/", then
// "/srv/b/", then "/srv/b". A lone "/" keeps its separator.
base::Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return base::Error(fmt::format("cannot make {} absolute: {}", path, ec.message()));
  std::string cleaned = absolute.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == kPathSeparator) cleaned.pop_back();
  return cleaned;
}

// An existing folder keeps its mode; `mode`, cut by the umask, applies to the folders created
// here. After a failure, those already made stay.
base::Status createDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return base::Error("mkdir: empty path");
  // Counted before any system call, so a hostile depth costs nothing.
  if (std::ranges::count(path, '/') > std::ptrdiff_t(kMaxFolderDepth)) {
    return base::Error(fmt::format("mkdir: path nests more than {} folders", kMaxFolderDepth));
  }
  // Walks up to the deepest folder that exists, then creates the rest top down.
  std::vector<std::string> missing;
  // For "/a/b/c" with only "/a" present, `missing` becomes "/a/b/c", "/a/b", and the loop below
  // runs through it backwards.
  for (std::string folder = path;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pathError("mkdir", folder, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return pathError("mkdir", folder);
    std::string parent = parentDirectory(folder);
    // "." and "/" are taken to exist. A folder that is its own parent must also end the walk, or
    // it would never stop.
    const bool top = parent == folder || parent == "." || parent == "/";
    missing.push_back(std::exchange(folder, std::move(parent)));
    if (top) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // Another process may create the folder after the stat() above, so EEXIST counts as done.
    if (::mkdir(folder->c_str(), mode_t(mode)) != 0 && errno != EEXIST) return pathError("mkdir", *folder);
  }
  return base::Status::success();
}

// write(2) may take only a part: of 10 bytes it may accept 4, and the next round offers the other
// 6. On an error, an unknown part of the data may already be in the file.
base::Status WritableFile::write(std::span<const std::byte> data) {
  if (file_ == kNoFile) return pathError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(file_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_);
    }
    data = data.subspan(std::size_t(n));
  }
  return base::Status::success();
}

base::Status WritableFile::sync() {
  if (file_ == kNoFile) return pathError("sync", path_, EBADF);
  if (::fsync(file_) != 0) return pathError("sync", path_);
  return base::Status::success();
}

base::Status WritableFile::close() {
  if (file_ == kNoFile) return base::Status::success();
  int fd = std::exchange(file_, kNoFile);
  // The descriptor is gone after close(2) even when it reports an error, so
  // it is never retried.
  if (::close(fd) != 0) return pathError("close", path_);
  return base::Status::success();
}

// O_EXCL makes an existing path an error, even a dangling link, so the caller gets a file that
// this call created.
base::Result<WritableFile> createExclusive(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
  if (fd < 0) return pathError("open", path);
  return WritableFile(fd, path);
}

// Empties an existing file and follows a link to it; `mode` matters only when the file is new.
base::Result<WritableFile> createOrTruncate(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return pathError("open", path);
  return WritableFile(fd, path);
}

base::Status removeFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return pathError("remove", path);
  return base::Status::success();
}

// lstat() keeps a link to a folder from being followed: the link is removed, its target stays. A
// missing path is a success, and the first error stops the work with the rest still in place.
base::Status removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Status::success();
    return pathError("lstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = listDirectory(path);
    if (!names) return names.error();
    for (const auto& name : *names) HALVIRVPN_TRY(removeAll(path + "/" + name));
  }
  // Runs after the contents are gone, since a folder must be empty to be removed. ENOENT means
  // someone else was faster.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path);
  return base::Status::success();
}

// rename(2) replaces an existing target in one step, but fails across file systems.
base::Status renamePath(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return base::Error(fmt::format("rename {} {}: {}", source, target, posix::errnoText(errno)), posix::errnoKind(errno));
  }
  return base::Status::success();
}

base::Result<FileKind> fileKind(const std::string& path, FinalLink link) {
  struct stat st {};
  const bool follow = link == FinalLink::Followed;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // ENOTDIR arises when a parent in the path is a file, so nothing can exist below it. A
    // dangling link is Missing when followed and Other when not.
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::Missing;
    return pathError(follow ? "stat" : "lstat", path);
  }
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

base::Result<std::vector<std::string>> listDirectory(const std::string& path) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return pathError("open", path);
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure. Only errno tells them apart, so it has
  // to be 0 beforehand.
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return pathError("readdir", path);
  return names;
}

}  // namespace halvirvpn::platform
