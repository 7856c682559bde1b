/*
 * Walks a ZIP file's central directory by hand to collect entry names byte for byte. findDirectory
 * locates the end record from the file's tail and yields the directory's offset and entry count;
 * recordedEntryNames then steps from header to header. Both go through ArchiveFile, whose bounds
 * check turns forged offsets and lengths into errors.
 */
#include "updater/central_directory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/files.h"

namespace halvirvpn::updater {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kMaxCommentBytes = 0xffff;
constexpr std::uint16_t kCount16Escape = 0xffff;
constexpr std::uint32_t kOffset32Escape = 0xffffffff;

// Decodes an unsigned little-endian field of `width` bytes, last byte first: 34 12 gives 0x1234.
// The cast to uint8_t keeps a negative char from spreading its sign bits. The caller must make
// sure that at + width lies inside `bytes`.
template <typename Bytes>
std::uint64_t little(const Bytes& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = value << 8 | std::uint8_t(bytes[at + i - 1]);
  return value;
}

// The archive's bytes by offset; nothing is read past its end.
class ArchiveFile {
 public:
  explicit ArchiveFile(platform::ReadableFile file) : file_(std::move(file)) {}
  std::uint64_t size() const { return file_.size(); }

  // Reads `count` bytes at `offset`; false when they are not all there.
  bool read(std::uint64_t offset, char* out, std::size_t count) {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and count
    // instead could overflow with values taken from the file.
    if (offset > size() || count > size() - offset) return false;
    return bool(file_.readAt(offset, std::as_writable_bytes(std::span(out, count))));
  }

 private:
  platform::ReadableFile file_;
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

// The end record is the last signature within reach of the file's end; its
// ZIP64 counterpart takes over when the classic fields overflow.
base::Result<Directory> findDirectory(ArchiveFile& file) {
  const base::Error damaged("central directory not found");
  if (file.size() < kEndBytes) return damaged;
  // The end record is followed by a comment of at most 65535 bytes, so the last 65557 bytes are
  // enough to find it.
  const std::uint64_t tailBytes = std::min<std::uint64_t>(file.size(), kEndBytes + kMaxCommentBytes);
  std::string tail(tailBytes, '\0');
  if (!file.read(file.size() - tailBytes, tail.data(), tail.size())) return damaged;
  std::optional<std::size_t> found;
  // Starts at the last place a whole 22-byte record fits and moves back to 0. The condition lowers
  // `at` once more after a match, which is why the position is kept in `found`.
  for (std::size_t at = tail.size() - kEndBytes + 1; at-- > 0 && !found;) {
    if (little(tail, at, 4) == kEndSignature) found = at;
  }
  if (!found) return damaged;
  const std::size_t at = *found;

  Directory directory{little(tail, at + 16, 4), little(tail, at + 10, 2)};
  if (directory.entries != kCount16Escape && directory.offset != kOffset32Escape) return directory;

  // Turns the position in the tail into one in the file: in a 100000-byte archive without a
  // comment the tail starts at 34443 and `at` is 65535, giving 99978. The ZIP64 locator sits
  // directly before that.
  const std::uint64_t endOffset = file.size() - tailBytes + at;
  std::array<char, kZip64LocatorBytes> locator{};
  if (endOffset < locator.size() || !file.read(endOffset - locator.size(), locator.data(), locator.size()) ||
      little(locator, 0, 4) != kZip64LocatorSignature) {
    return directory;  // the classic fields hold their values as they are
  }
  std::array<char, kZip64EndBytes> end{};
  if (!file.read(little(locator, 8, 8), end.data(), end.size()) || little(end, 0, 4) != kZip64EndSignature) {
    return damaged;
  }
  return Directory{little(end, 48, 8), little(end, 32, 8)};
}

}  // namespace

base::Result<std::vector<std::string>> recordedEntryNames(const std::string& archivePath) {
  auto opened = platform::openForReading(archivePath);
  if (!opened) return base::Error("cannot open the archive");
  ArchiveFile file(std::move(*opened));
  auto directory = findDirectory(file);
  if (!directory) return directory.error();

  std::vector<std::string> names;
  // Offsets count from the start of the file. `at` cannot overflow, because each step begins with
  // a read that proved it lies within the file.
  std::uint64_t at = directory->offset;
  std::array<char, kCentralHeaderBytes> header{};
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    // Each header takes room in the file, so a forged count ends here.
    if (!file.read(at, header.data(), header.size()) || little(header, 0, 4) != kCentralHeaderSignature) {
      return base::Error("central directory is damaged");
    }
    std::string& name = names.emplace_back(little(header, 28, 2), '\0');
    if (!file.read(at + header.size(), name.data(), name.size())) return base::Error("central directory is damaged");
    // The extra field and the entry comment are skipped unread. A 9-byte name with 28 extra bytes
    // and no comment moves `at` by 46 + 9 + 28 = 83.
    at += header.size() + name.size() + little(header, 30, 2) + little(header, 32, 2);
  }
  return names;
}

}  // namespace halvirvpn::updater
