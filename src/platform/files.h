#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// The error names the folder.
base::Status checkOwnFolders(const std::string& path);

// "/" here, "\\" on Windows.
inline constexpr char kPathSeparator = '/';

// Replaces `target` by `source` in one step and makes the change durable
// before returning (MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH on
// Windows; rename(2) and an fsync of the folder here).
base::Status replaceFile(const std::string& source, const std::string& target);

// Reads at most `maxBytes` bytes of a file; a missing file fails with an
// error of kind NotFound.
base::Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// True for the reserved Windows device names (CON, NUL, COM1, LPT1, ...),
// with or without an extension and trailing dots or spaces, in any letter
// case; applied on every platform.
bool isReservedDeviceName(std::string_view name);

// Owner-only permissions, for folders and files that hold secrets.
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// `path` made absolute against the working directory and cleaned of "."
// and ".." parts and doubled or trailing separators (the root keeps its own).
base::Result<std::string> absolutePath(const std::string& path);

// The folder part of a path: "." for a bare name, "/" for a top-level entry.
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
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  ~WritableFile();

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
  WritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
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
// Renames without replacing a folder's content durably (see replaceFile for that).
base::Status renamePath(const std::string& source, const std::string& target);

enum class FileKind { Missing, Regular, Directory, Other };
enum class FinalLink { NotFollowed, Followed };
// What is at `path`; a final symbolic link is itself the answer unless
// followed.
base::Result<FileKind> fileKind(const std::string& path, FinalLink link = FinalLink::NotFollowed);
// The names in a folder, without "." and "..", in no particular order.
base::Result<std::vector<std::string>> listDirectory(const std::string& path);

}  // namespace halvirvpn::platform
