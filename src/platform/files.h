#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/native_file.h"

namespace halvirvpn::platform {

// The per-user configuration directory (%AppData% on Windows; on POSIX
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config).
base::Result<std::string> userConfigDir();

// The per-user data directory (%LocalAppData% on Windows; on POSIX
// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share).
base::Result<std::string> userDataDir();

// Refuses a secret's path that another user could redirect or fill: every
// folder from the user's configuration or data directory down to the one
// holding `path` must belong to the user (or the administrator), must not be
// writable by group or others, and must not be a symbolic link that another
// user owns. Folders not made yet are fine (they are created private); a
// path outside both directories is the user's own choice and not checked.
// The error names the folder. On Windows the folder's owner and access list
// are judged: owned by the user, SYSTEM or the Administrators, and no right
// to add, remove or re-permit entries for anyone else; a symbolic link or
// junction by its own owner, then followed.
base::Status checkOwnFolders(const std::string& path);

// The separator the program joins paths with: "/" here, "\\" on Windows
// (where "/" is understood too).
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Replaces `target` by `source` in one step and makes the change durable
// before returning (MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH on
// Windows; rename(2) and an fsync of the folder here).
base::Status replaceFile(const std::string& source, const std::string& target);

// Reads at most `maxBytes` bytes of a file; a missing file fails with an
// error of kind NotFound. Content that must grow on the way is wiped behind.
base::Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// A file open for reading at any offset; closed when it goes away. Errors
// name the path.
class ReadableFile {
 public:
  ReadableFile(ReadableFile&& other) noexcept
      : file_(std::exchange(other.file_, kNoFile)), size_(other.size_), path_(std::move(other.path_)) {}
  ReadableFile& operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
      close();
      file_ = std::exchange(other.file_, kNoFile);
      size_ = other.size_;
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~ReadableFile() { close(); }

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads what it can of `room.size()` bytes from `offset` on: 0 at the end.
  base::Result<std::size_t> readSomeAt(std::uint64_t offset, std::span<std::byte> room);
  // Fills all of `out` from `offset` on; a file that ends first is an error.
  base::Status readAt(std::uint64_t offset, std::span<std::byte> out);

 private:
  friend base::Result<ReadableFile> openForReading(const std::string&);
  ReadableFile(NativeFile file, std::string path) : file_(file), path_(std::move(path)) {}
  void close();
  NativeFile file_ = kNoFile;
  std::uint64_t size_ = 0;
  std::string path_;
};

// Opens an existing file for reading; a missing one fails with kind NotFound.
base::Result<ReadableFile> openForReading(const std::string& path);

// True for the reserved Windows device names (CON, NUL, COM1, LPT1, ...),
// with or without an extension and trailing dots or spaces, in any letter
// case; applied on every platform. On Windows also whatever the system's own
// test (RtlIsDosDeviceName_U) reserves.
bool isReservedDeviceName(std::string_view name);

// Owner-only permissions, for folders and files that hold secrets. On
// Windows access follows the folder's inherited rules, and a file's mode only
// decides whether it is read-only (without the owner's write bit 0200).
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// `path` made absolute against the working directory and cleaned of "."
// and ".." parts and doubled or trailing separators (the root keeps its own).
base::Result<std::string> absolutePath(const std::string& path);

// The folder part of a path: "." for a bare name, the root for an entry of
// the root ("/"; on Windows also "C:\\", "\\\\server\\share\\", either separator).
std::string parentDirectory(const std::string& path);
// The last part of a path: "" for a root.
std::string fileName(const std::string& path);

// The deepest path createDirectories makes, in levels from the root: far
// beyond any real folder tree, and an eighth of what the 4096-byte path
// limit allows with one-letter names.
inline constexpr std::size_t kMaxFolderDepth = 256;

// Creates `path` and every missing parent with `mode` (before the umask);
// an existing folder is fine. A path of more than kMaxFolderDepth levels is
// refused before anything is made.
base::Status createDirectories(const std::string& path, unsigned mode = kPrivateFolderMode);

// A file open for writing; closed when it goes away. Errors name the path.
class WritableFile {
 public:
  WritableFile(WritableFile&& other) noexcept
      : file_(std::exchange(other.file_, kNoFile)), path_(std::move(other.path_)) {}
  WritableFile& operator=(WritableFile&& other) noexcept {
    if (this != &other) {
      (void)close();
      file_ = std::exchange(other.file_, kNoFile);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ~WritableFile() { (void)close(); }

  // Writes all of `data`.
  base::Status write(std::span<const std::byte> data);
  base::Status write(std::string_view data) { return write(std::as_bytes(std::span(data))); }
  // Flushes the content to the disk.
  base::Status sync();
  // Closes the file and reports the outcome; later calls do nothing.
  base::Status close();
  const std::string& path() const { return path_; }

 private:
  friend base::Result<WritableFile> createExclusive(const std::string&, unsigned);
  friend base::Result<WritableFile> createOrTruncate(const std::string&, unsigned);
  WritableFile(NativeFile file, std::string path) : file_(file), path_(std::move(path)) {}
  NativeFile file_ = kNoFile;
  std::string path_;
};

// Creates a new file; an existing one fails with kind AlreadyExists.
base::Result<WritableFile> createExclusive(const std::string& path, unsigned mode = kPrivateFileMode);
// Creates the file or empties an existing one.
base::Result<WritableFile> createOrTruncate(const std::string& path, unsigned mode);

// Removes a file (or an empty folder); a missing one fails with kind NotFound.
base::Status removeFile(const std::string& path);
// Removes a file or a whole folder tree without following symbolic links;
// a missing path is fine.
base::Status removeAll(const std::string& path);
// Renames without replacing a folder's content durably (see replaceFile for
// that). On Windows an existing target is never replaced.
base::Status renamePath(const std::string& source, const std::string& target);

enum class FileKind { Missing, Regular, Directory, Other };
enum class FinalLink { NotFollowed, Followed };
// What is at `path`; a final symbolic link is itself the answer unless
// followed.
base::Result<FileKind> fileKind(const std::string& path, FinalLink link = FinalLink::NotFollowed);
// True when `path`, links followed, is there as `kind`; an error reads as no.
inline bool existsAs(const std::string& path, FileKind kind) {
  const auto found = fileKind(path, FinalLink::Followed);
  return found && *found == kind;
}
// The names in a folder, without "." and "..", in no particular order.
base::Result<std::vector<std::string>> listDirectory(const std::string& path);

}  // namespace halvirvpn::platform
