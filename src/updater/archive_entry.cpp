/*
 * Classifies a ZIP entry from its host byte, external attributes and name, then narrows its
 * permission bits to the mode for a new file. Unix-style hosts are read from the high half of the
 * attributes and DOS-style hosts from flag bits in the low byte. Other hosts keep the defaults, a
 * regular file with no permissions.
 */
#include "updater/archive_entry.h"

namespace halvirvpn::updater {
namespace {

// Host systems as ZIP writers record them.
constexpr std::uint8_t kHostMsDos = 0;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostNtfs = 11;
constexpr std::uint8_t kHostVfat = 14;
constexpr std::uint8_t kHostOsX = 19;

constexpr std::uint32_t kUnixFileTypeMask = 0xF000;
constexpr std::uint32_t kUnixPermissionMask = 0777;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectoryPermissions = 0777;
constexpr std::uint32_t kDosFilePermissions = 0666;
constexpr std::uint32_t kWritePermissions = 0222;

constexpr std::uint32_t kExtractedModeMask = 0755;
constexpr std::uint32_t kDefaultFileMode = 0644;

EntryKind unixKind(std::uint32_t mode) {
  switch (mode & kUnixFileTypeMask) {
    case 0x4000: return EntryKind::Directory;
    case 0xA000: return EntryKind::SymbolicLink;
    case 0x1000: return EntryKind::NamedPipe;
    case 0x2000: return EntryKind::CharacterDevice;
    case 0x6000: return EntryKind::BlockDevice;
    case 0xC000: return EntryKind::Socket;
    default: return EntryKind::Regular;  // 0x8000 and anything unlisted
  }
}

}  // namespace

EntryType entryType(std::string_view name, std::uint8_t hostSystem, std::uint32_t externalAttributes) {
  EntryType type;
  switch (hostSystem) {
    case kHostUnix:
    case kHostOsX: {
      // The Unix mode fills the upper 16 bits: 0x81ED0000 gives 0x81ED, whose type bits 0x8000
      // mean a regular file and whose low nine bits are 0755.
      const std::uint32_t mode = externalAttributes >> 16;
      type.kind = unixKind(mode);
      type.permissions = mode & kUnixPermissionMask;
      break;
    }
    case kHostMsDos:
    case kHostNtfs:
    case kHostVfat: {
      const bool directory = (externalAttributes & kDosDirectory) != 0;
      type.kind = directory ? EntryKind::Directory : EntryKind::Regular;
      type.permissions = directory ? kDosDirectoryPermissions : kDosFilePermissions;
      if (externalAttributes & kDosReadOnly) type.permissions &= ~kWritePermissions;
      break;
    }
    default:
      break;
  }
  // A trailing slash outranks the recorded type, whatever the host, but leaves the permissions as
  // read.
  if (name.ends_with('/')) type.kind = EntryKind::Directory;
  return type;
}

// The mask drops group and other write, so 0666 becomes 0644 and 0777 becomes 0755. When no bit is
// left, as with the 0 of an unknown host, 0644 keeps the file readable.
std::uint32_t extractedFileMode(std::uint32_t entryPermissions) {
  const std::uint32_t mode = entryPermissions & kExtractedModeMask;
  return mode == 0 ? kDefaultFileMode : mode;
}

}  // namespace halvirvpn::updater
