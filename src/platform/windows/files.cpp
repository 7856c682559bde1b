/*
 * Carries out file and folder operations on Windows with wide-character system calls, converting
 * paths first and returning failures as errors. Open files are held as raw handles, with kNoFile
 * marking a closed one; reads carry their own offset, while writes follow the handle's position.
 * Larger operations build on smaller ones: removeAll() lists a folder, empties it and calls
 * removeFile(), and both kinds of rename go through moveFile(). Links are opened as themselves
 * where their target must not be mistaken for them.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/path_rules.h"
#include "platform/process.h"
#include "platform/windows/folder_security.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/unicode.h"
#include "platform/windows/wide_path.h"

// Declared by hand because windows.h does not offer it; a nonzero result means that the name
// denotes a device.
extern "C" __declspec(dllimport) ULONG NTAPI RtlIsDosDeviceName_U(PCWSTR name);

namespace halvirvpn::platform {
namespace {

using windows::Handle;
using windows::pathError;
using windows::widePath;

// Most bytes one ReadFile or WriteFile call moves.
constexpr std::size_t kMaxCallBytes = 1 << 30;

// The system tells a missing last component from a missing folder on the way to it; callers here
// treat both as absent.
bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// An empty variable counts as undefined; otherwise a path built on it would lose its base folder.
base::Result<std::string> folderFromEnvironment(std::string_view name) {
  auto value = environmentVariable(std::string(name));
  if (!value || value->empty()) return base::Error(fmt::format("%{}% is not defined", name));
  return *value;
}

// The file or folder itself, opened only to look at it: the link itself for
// a symbolic link or junction unless `follow`.
Handle openToInspect(const std::wstring& path, bool follow, DWORD access = 0) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all. Access 0 is enough to
  // query attributes, while reading the owner and access list takes READ_CONTROL.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr));
}

// Reparse points with other tags are not links in this sense and are treated as the file or folder
// they appear to be.
bool isLink(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

base::Error unsafeFolder(const std::string& folder, std::string_view reason) {
  return base::Error(fmt::format("unsafe folder {}: {}", folder, reason));
}

base::Status moveFile(const std::string& source, const std::string& target, DWORD flags) {
  auto from = widePath("rename", source);
  if (!from) return from.error();
  auto to = widePath("rename", target);
  if (!to) return to.error();
  if (!::MoveFileExW(from->c_str(), to->c_str(), flags)) {
    // Kept in a variable because formatting the message could change the thread's last error
    // before the kind is derived from it.
    const DWORD code = ::GetLastError();
    return base::Error(fmt::format("rename {} {}: {}", source, target, windows::errorText(code)), windows::errorKind(code));
  }
  return base::Status::success();
}

// Access follows the folder's inherited rules; the mode only decides whether
// the file is read-only (without the owner's write bit).
base::Result<HANDLE> openForWriting(const std::string& path, unsigned mode, DWORD disposition) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // Mode 0600 contains 0200 and gives a normal file; 0400 does not and gives a read-only one,
  // which this handle can still write.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // While the handle is open, others may read, rename or delete the file but not open it for
  // writing. The handle is returned bare, so the caller must take ownership of it.
  const HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    disposition, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return pathError("open", path);
  return file;
}

}  // namespace

// The folder's owner and access list take the place of the POSIX owner and
// mode bits; a symbolic link or junction is judged by its own owner and then
// followed, as a symbolic link is there.
base::Result<bool> checkOwnFolder(const std::string& folder) {
  auto wide = widePath("open", folder);
  if (!wide) return wide.error();
  Handle opened = openToInspect(*wide, false, READ_CONTROL);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The folder itself; a link in its place is judged, then what it points to.
  for (bool followed = false;; followed = true) {
    if (!opened) {
      // False means that nothing is there, which includes a link whose target is missing. A folder
      // that exists but fails the checks is an error instead.
      if (isMissing(::GetLastError())) return false;
      return pathError("open", folder);
    }
    if (!::GetFileInformationByHandleEx(opened.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return pathError("open", folder);
    }
    // A plain folder leaves on the first pass. A link has its owner checked, is reopened through
    // to its target, and the second pass ends here whatever it finds.
    if (followed || !isLink(tag)) break;
    auto link = windows::securityOf(opened.get(), folder);
    if (!link) return link.error();
    if (!windows::ownedByTrusted(link->get())) return unsafeFolder(folder, "a symbolic link owned by another user");
    opened = openToInspect(*wide, true, READ_CONTROL);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return pathError("open", folder, ERROR_DIRECTORY);
  // Asked of the same handle as the attributes, so both describe one object even if the path is
  // changed meanwhile.
  auto security = windows::securityOf(opened.get(), folder);
  if (!security) return security.error();
  switch (windows::judgeFolder(security->get())) {
    case windows::FolderTrust::Trusted: return true;
    case windows::FolderTrust::OwnedByAnother: return unsafeFolder(folder, "owned by another user");
    case windows::FolderTrust::WritableByOthers: return unsafeFolder(folder, "writable by other users");
  }
  return true;
}

base::Result<std::string> userConfigDir() { return folderFromEnvironment("APPDATA"); }

base::Result<std::string> userDataDir() { return folderFromEnvironment("LOCALAPPDATA"); }

// One move that replaces the target and reaches the disk before it returns.
base::Status replaceFile(const std::string& source, const std::string& target) {
  // MOVEFILE_COPY_ALLOWED is left out, so a target on another volume is an error and not a copy
  // that could stop halfway.
  return moveFile(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

base::Result<ReadableFile> openForReading(const std::string& path) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // Sharing everything lets others write, rename or delete the file while it is being read.
  Handle handle(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return pathError("open", path);
  ReadableFile file(handle.release(), path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.file_, &size)) return pathError("stat", path);
  // The size as of opening. readFile() takes it only as a first guess for its buffer and keeps
  // reading if the file has grown.
  file.size_ = std::uint64_t(std::max<LONGLONG>(size.QuadPart, 0));
  return file;
}

// The offset travels in an OVERLAPPED record, which a handle opened for
// plain (synchronous) use takes as the position to read from.
base::Result<std::size_t> ReadableFile::readSomeAt(std::uint64_t offset, std::span<std::byte> room) {
  if (file_ == kNoFile) return pathError("read", path_, ERROR_INVALID_HANDLE);
  OVERLAPPED at{};
  // The 64-bit offset is split into halves: 4294967312 (2^32 + 16) gives Offset 16 and OffsetHigh
  // 1.
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD n = 0;
  // The length must fit a DWORD, so larger rooms are cut: 3 GiB of room gets at most 1 GiB from
  // this call, and readAt() loops for the rest.
  if (!::ReadFile(file_, room.data(), DWORD(std::min(room.size(), kMaxCallBytes)), &n, &at)) {
    // With an explicit offset, a read at or past the end fails with this code. It becomes 0, which
    // readAt() and readFile() take as the end of the file.
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t(0);
    return pathError("read", path_);
  }
  return std::size_t(n);
}

void ReadableFile::close() {
  // The member is set to kNoFile as the handle is taken, so a second close() does nothing.
  if (file_ != kNoFile) ::CloseHandle(std::exchange(file_, kNoFile));
}

// Our own rule, or the system's own test, which knows what this version of
// Windows reserves.
bool isReservedDeviceName(std::string_view name) {
  if (matchesReservedDeviceName(name)) return true;
  auto wide = windows::widen(name);
  return wide && !wide->empty() && ::RtlIsDosDeviceName_U(wide->c_str()) != 0;
}

base::Result<std::string> absolutePath(const std::string& path) {
  auto wide = windows::widen(path);
  // A failed conversion is passed along unchanged, so the check below covers both steps.
  auto full = wide ? windows::fullPathName(*wide) : wide;
  if (!full) return base::Error(fmt::format("cannot make {} absolute: {}", path, full.error().message()));
  std::string cleaned = windows::narrow(*full);
  while (cleaned.size() > rootLength(cleaned) && kPathSeparators.find(cleaned.back()) != std::string::npos) {
    cleaned.pop_back();
  }
  return cleaned;
}

base::Status createDirectories(const std::string& path, unsigned /*mode: access follows the parent folder*/) {
  if (path.empty()) return base::Error("mkdir: empty path");
  // Counted before any system call, so a hostile depth costs nothing.
  if (std::ranges::count_if(path, [](char c) { return kPathSeparators.find(c) != std::string_view::npos; }) >
      std::ptrdiff_t(kMaxFolderDepth)) {
    return base::Error(fmt::format("mkdir: path nests more than {} folders", kMaxFolderDepth));
  }
  // Walks up to the deepest folder that exists, then creates the rest top down.
  std::vector<std::pair<std::string, std::wstring>> missing;
  // If only C:\a exists, C:\a\b\c records C:\a\b\c and then C:\a\b as missing; the reverse loop
  // below creates C:\a\b first.
  for (std::string folder = path;;) {
    auto wide = widePath("mkdir", folder);
    if (!wide) return wide.error();
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return pathError("mkdir", folder, ERROR_DIRECTORY);
      break;
    }
    // Only absence sends the walk upwards; a refusal such as access denied says nothing about the
    // parent and is reported.
    if (!isMissing(::GetLastError())) return pathError("mkdir", folder);
    std::string parent = parentDirectory(folder);
    // A root is its own parent, and "." stands above a bare relative name. Without this stop, a
    // missing root would keep the loop going forever.
    const bool top = parent == folder || parent == ".";
    // Moves the parent into `folder` and the old value into the list, which is why `top` had to be
    // worked out first.
    missing.emplace_back(std::exchange(folder, std::move(parent)), std::move(*wide));
    if (top) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    // Someone else may have created the folder since the walk, so finding it there is no failure.
    if (!::CreateDirectoryW(folder->second.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return pathError("mkdir", folder->first);
    }
  }
  return base::Status::success();
}

base::Status WritableFile::write(std::span<const std::byte> data) {
  if (file_ == kNoFile) return pathError("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file_, data.data(), DWORD(std::min(data.size(), kMaxCallBytes)), &n, nullptr)) {
      return pathError("write", path_);
    }
    // A call may take fewer bytes than offered, at most kMaxCallBytes, and the loop goes on with
    // the rest. Empty data succeeds without a call.
    data = data.subspan(n);
  }
  return base::Status::success();
}

base::Status WritableFile::sync() {
  if (file_ == kNoFile) return pathError("sync", path_, ERROR_INVALID_HANDLE);
  // A successful write may still sit in the system's cache; this call pushes it to the device.
  if (!::FlushFileBuffers(file_)) return pathError("sync", path_);
  return base::Status::success();
}

base::Status WritableFile::close() {
  // Closing twice is harmless, whereas write() and sync() on a closed file are errors.
  if (file_ == kNoFile) return base::Status::success();
  // The handle is gone even when closing reports an error, so it is never retried.
  if (!::CloseHandle(std::exchange(file_, kNoFile))) return pathError("close", path_);
  return base::Status::success();
}

base::Result<WritableFile> createExclusive(const std::string& path, unsigned mode) {
  // CREATE_NEW checks for the name and creates it in one step, so of two callers racing for a path
  // only one succeeds.
  auto file = openForWriting(path, mode, CREATE_NEW);
  if (!file) return file.error();
  return WritableFile(*file, path);
}

base::Result<WritableFile> createOrTruncate(const std::string& path, unsigned mode) {
  // An existing file loses its content here, before the first write; use replaceFile() where
  // readers must not meet a partial file.
  auto file = openForWriting(path, mode, CREATE_ALWAYS);
  if (!file) return file.error();
  return WritableFile(*file, path);
}

base::Status removeFile(const std::string& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("remove", path);
  // Read-only is no protection from removal here, as it is not on POSIX.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide->c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  }
  // The directory attribute is also set on a link to a folder, so RemoveDirectoryW removes such a
  // link by itself. A real folder must already be empty.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(wide->c_str())
                                                                    : ::DeleteFileW(wide->c_str());
  if (!removed) return pathError("remove", path);
  return base::Status::success();
}

base::Status removeAll(const std::string& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Nothing to remove counts as done, unlike in removeFile(), which reports a missing path.
    if (isMissing(::GetLastError())) return base::Status::success();
    return pathError("remove", path);
  }
  // A link to a folder goes by itself: what it points to stays.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The whole list is read first, so the search handle is closed before the folder is removed
    // and deletions do not disturb the listing.
    auto names = listDirectory(path);
    if (!names) return names.error();
    // Goes depth first and stops at the first failure, leaving what was not yet reached in place.
    for (const auto& name : *names) HALVIRVPN_TRY(removeAll(path + kPathSeparator + name));
  }
  auto removed = removeFile(path);
  // If someone else removed it in the meantime, the goal is reached all the same.
  if (!removed && !removed.error().notFound()) return removed;
  return base::Status::success();
}

// Never over an existing target (see replaceFile for that).
base::Status renamePath(const std::string& source, const std::string& target) { return moveFile(source, target, 0); }

base::Result<FileKind> fileKind(const std::string& path, FinalLink link) {
  const bool follow = link == FinalLink::Followed;
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  const Handle file = openToInspect(*wide, follow);
  if (!file) {
    // Absence is an answer here, not an error; with a followed link it also covers a link whose
    // target is gone.
    if (isMissing(::GetLastError())) return FileKind::Missing;
    return pathError("open", path);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) return pathError("open", path);
  // Must come before the directory test: a link to a folder carries the directory attribute too
  // and would pass for a Directory.
  if (!follow && isLink(tag)) return FileKind::Other;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  // Devices and pipes can be opened by name as well; only what lives on a disk is Regular.
  if (::GetFileType(file.get()) == FILE_TYPE_DISK) return FileKind::Regular;
  return FileKind::Other;
}

base::Result<std::vector<std::string>> listDirectory(const std::string& path) {
  // The search takes a pattern, not a folder: C:\data is listed as C:\data\*.
  auto pattern = widePath("open", path + kPathSeparator + "*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW entry{};
  const HANDLE search =
      ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return pathError("open", path);
  // Closes the search on each way out below, including the error return after the loop.
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, &::FindClose);
  std::vector<std::string> names;
  do {
    const std::wstring_view name = entry.cFileName;
    // These two entries stand for the folder itself and its parent; if they were kept, removeAll()
    // would descend into both.
    if (name != L"." && name != L"..") names.push_back(windows::narrow(name));
  } while (::FindNextFileW(search, &entry));
  // The loop also ends when a step fails. Only this code means that the listing is complete; with
  // another, a partial list would pass for the whole folder.
  if (::GetLastError() != ERROR_NO_MORE_FILES) return pathError("readdir", path);
  return names;
}

}  // namespace halvirvpn::platform
