/*
 * Unpacks an archive in one pass over its entries, checking each entry just before it is written.
 * extractZip pairs the ZIP library's view of an entry with the name from recordedEntryNames, gets
 * its kind from entryType and its path from safeArchivePath, then creates a directory or hands the
 * open stream to extractFile. The first failure stops the run, and what was already written stays
 * in the destination, so the caller has to dispose of that folder.
 */
#include "updater/extract.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <zip.h>

#include "base/ascii.h"
#include "platform/files.h"
#include "updater/archive_entry.h"
#include "updater/central_directory.h"
#include "updater/layout.h"
#include "base/text.h"

namespace halvirvpn::updater {
namespace {

constexpr unsigned kExtractedDirectoryMode = 0755;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// Names of the updater's own files at the top of a version folder.
constexpr std::array<std::string_view, 3> kProtectedNames = {kPointerFileName, kSettingsFileName,
                                                             kVersionMarkerName};

// Discarding frees the archive without writing anything back to it.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Serves early exits only, as it drops zip_fclose's result; extractZip closes the stream itself to
// see that result.
struct EntryStreamCloser {
  void operator()(zip_file_t* stream) const { zip_fclose(stream); }
};
using EntryStream = std::unique_ptr<zip_file_t, EntryStreamCloser>;

// Keeps empty elements, so "a//b" gives "a", "", "b" and "a/" gives "a", "". The result has at
// least one element even for an empty path, which lets safeArchivePath call front(). The views
// point into the caller's string.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> elements;
  while (true) {
    const std::size_t slash = path.find('/');
    elements.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return elements;
    path.remove_prefix(slash + 1);
  }
}

std::string destinationPath(const std::string& destination, std::string_view entryPath) {
  std::string relative(entryPath);
  for (char& c : relative) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return joinPath(destination, relative);
}

// The ZIP library's copy of a name, which has every NUL turned into a space.
bool readerShowsName(std::string_view readerName, std::string_view recorded) {
  return std::ranges::equal(readerName, recorded, [](char shown, char raw) { return shown == (raw == '\0' ? ' ' : raw); });
}

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied before zip_error_fini, which may free the storage behind it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Copies exactly `size` bytes of the entry into a new file; data beyond the
// declared size is never read.
base::Status extractFile(const std::string& destination, std::string_view path, std::uint32_t permissions,
                         zip_file_t* stream, std::uint64_t size) {
  const std::string target = destinationPath(destination, path);
  // An archive may list a file without listing its folders, so the parents are created here as
  // well.
  if (auto made = platform::createDirectories(platform::parentDirectory(target), kExtractedDirectoryMode); !made) {
    return made.error().wrap("could not create update directory");
  }
  // Creation is exclusive, so a second entry with the same path fails instead of replacing the
  // first.
  auto file = platform::createExclusive(target, extractedFileMode(permissions));
  if (!file) return file.error().wrap(fmt::format("could not create update file {}", base::quote(path)));

  base::Status copied;
  // Sized to the smaller of the entry and 256 KiB. An entry of 600000 bytes is read in pieces of
  // at most 262144, 262144 and 75712 if each read is full; an empty entry skips the loop and
  // leaves an empty file.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferBytes, size)));
  for (std::uint64_t left = size; left > 0 && copied.ok();) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), left));
    const zip_int64_t got = zip_fread(stream, buffer.data(), want);
    if (got < 0) {
      copied = base::makeError(zipErrorText(zip_file_get_error(stream)));
    } else if (got == 0) {
      copied = base::makeError("entry data ends before its declared size");
    } else {
      copied = file->write(std::span(buffer.data(), static_cast<std::size_t>(got)));
      left -= static_cast<std::uint64_t>(got);
    }
  }
  // The file is closed whether or not the copy worked, and a copy error is reported ahead of a
  // close error.
  const base::Status closed = file->close();
  if (!copied) return copied.error().wrap(fmt::format("could not extract update file {}", base::quote(path)));
  if (!closed) return closed.error().wrap(fmt::format("could not close update file {}", base::quote(path)));
  return base::Status::success();
}

}  // namespace

// Strips one trailing slash from a directory and one leading "./", so "./bin/" becomes "bin".
// Everything else must already be in final form: nothing is normalised, and "a/../b" is refused
// rather than resolved.
base::Result<std::string> safeArchivePath(std::string_view name, bool isDirectory) {
  if (isDirectory && name.ends_with('/')) name.remove_suffix(1);
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty() && isDirectory) return std::string();

  const auto unsafe = [&] { return base::errorf("unsafe archive path {}", base::quote(name)); };
  // The explicit length 3 makes the NUL part of the search set. Backslash and colon are refused on
  // every platform because Windows reads them as a separator and as a drive or stream mark.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || name.starts_with('/')) {
    return unsafe();
  }
  // Only names that are already clean pass: no empty, "." or ".." element.
  const auto elements = splitPath(name);
  for (const std::string_view element : elements) {
    if (element.empty() || element == "." || element == "..") return unsafe();
    if (platform::isReservedDeviceName(element)) return unsafe();
  }
  // Only the first element is compared, so the same name deeper in the tree is allowed. Case is
  // ignored because "NAME" and "name" are one file on a case-insensitive file system.
  for (const std::string_view protectedName : kProtectedNames) {
    if (base::equalsIgnoringAsciiCase(elements.front(), protectedName)) {
      return base::errorf("archive path {} would overwrite updater state", base::quote(name));
    }
  }
  return std::string(name);
}

base::Status extractZip(const std::string& archivePath, const std::string& destination) {
  int openError = 0;
  Archive archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &openError));
  if (!archive) return base::makeError("invalid ZIP update archive: " + zipErrorText(openError));

  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0) return base::makeError("invalid ZIP update archive: " + zipErrorText(zip_get_error(archive.get())));
  if (static_cast<std::uint64_t>(entries) > kMaxArchiveEntries) {
    return base::makeError("update archive has too many entries");
  }

  // The names are checked as recorded; the reader must agree with them on
  // every entry, or it could extract something else than was checked.
  auto names = recordedEntryNames(archivePath);
  if (!names) return names.error().wrap("invalid ZIP update archive");
  // Equal counts also make it valid to index `names` with the library's entry index in the loop
  // below.
  if (names->size() != static_cast<std::uint64_t>(entries)) {
    return base::makeError("invalid ZIP update archive: the central directory has another number of entries");
  }

  std::uint64_t declaredTotal = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(entries); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t hostSystem = 0;
    zip_uint32_t attributes = 0;
    // The raw flag asks for the name's bytes without character set conversion, which the
    // comparison with the recorded name depends on.
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive.get(), index, 0, &hostSystem, &attributes) != 0) {
      return base::makeError("invalid ZIP update archive: " + zipErrorText(zip_get_error(archive.get())));
    }
    const std::string_view name = (*names)[index];
    if (!readerShowsName(stat.name ? stat.name : "", name)) {
      return base::makeError("invalid ZIP update archive: an entry name does not match the central directory");
    }
    // The kind has to be known before the path is checked, since safeArchivePath drops a trailing
    // slash only for directories.
    const EntryType type = entryType(name, hostSystem, attributes);

    auto path = safeArchivePath(name, type.kind == EntryKind::Directory);
    if (!path) return path.error();
    if (type.kind == EntryKind::Directory) {
      if (path->empty()) continue;
      if (auto made = platform::createDirectories(destinationPath(destination, *path), kExtractedDirectoryMode);
          !made) {
        return made.error().wrap("could not create update directory");
      }
      continue;
    }
    if (type.kind != EntryKind::Regular) {
      return base::errorf("unsupported update archive entry type for {}", base::quote(*path));
    }

    // Checked against the declared size before any data of the entry is read.
    const std::uint64_t size = stat.size;
    // The first test keeps the subtraction from wrapping, and the second avoids a sum that could
    // overflow. With 200000000 bytes declared so far, an entry of 70000000 is refused because only
    // 192144000 may precede it.
    if (size > kMaxExtractedBytes || declaredTotal > kMaxExtractedBytes - size) {
      return base::makeError("update archive exceeds extraction size limit");
    }
    if (stat.comp_method != kMethodStore && stat.comp_method != kMethodDeflate) {
      return base::makeError(fmt::format("could not read update archive entry {}: unsupported compression method {}",
                                         base::quote(*path), stat.comp_method));
    }
    EntryStream stream(zip_fopen_index(archive.get(), index, 0));
    if (!stream) {
      return base::makeError(fmt::format("could not read update archive entry {}: {}", base::quote(*path),
                                         zipErrorText(zip_get_error(archive.get()))));
    }
    const base::Status extracted = extractFile(destination, *path, type.permissions, stream.get(), size);
    // release() takes the stream from its owner so that it is closed once, with the result in
    // hand. An extraction error is returned ahead of a close error.
    const int closeResult = zip_fclose(stream.release());
    if (!extracted) return extracted;
    if (closeResult != 0) {
      return base::makeError(
          fmt::format("could not close update archive entry {}: {}", base::quote(*path), zipErrorText(closeResult)));
    }
    declaredTotal += size;
  }
  return base::Status::success();
}

}  // namespace halvirvpn::updater
