/*
 * Runs extractZip on archives built in a temporary folder and inspects what reaches the disk.
 * extract rewrites the archive from a list of entries and unpacks it into the stage folder; the
 * tests then read back contents, permissions or the number of items. The stage is not cleared
 * between calls, so a test that unpacks again calls emptyStage where leftovers would matter.
 * Entries are handled in order and a failure does not undo earlier ones, which several tests rely
 * on.
 */
#include "updater/extract.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/base_temp_env.h"
#include "unit/updater/zip_builder.h"

namespace halvirvpn::updater {
namespace {

using testing::TempDir;
using testing::ZipEntry;
namespace fs = std::filesystem;

class ExtractZip : public ::testing::Test {
 protected:
  base::Status extract(const std::vector<ZipEntry>& entries, testing::ZipLayout layout = {}) {
    testing::writeZip(archive_, entries, layout);
    return extractZip(archive_, destination_);
  }
  void emptyStage() {
    fs::remove_all(destination_);
    fs::create_directory(destination_);
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(destination_ + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
#ifndef _WIN32
  // Windows files carry no permission bits of this kind.
  unsigned mode(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::stat((destination_ + "/" + relative).c_str(), &st), 0) << relative;
    // Drops the file type bits and keeps the permission bits along with set-user-ID, set-group-ID
    // and sticky.
    return st.st_mode & 07777;
  }
#endif
  std::size_t extractedCount() const {
    // Counts files and folders at every depth; the empty braces make the end iterator.
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(destination_), {}));
  }

  // Must stay the first member: the two paths below are built from it, and it is destroyed after
  // them.
  TempDir dir_;
  std::string archive_ = dir_ / "update.zip";
  // The lambda runs at once, so the folder exists before a test body calls extractZip.
  std::string destination_ = [this] {
    fs::create_directory(dir_ / "stage");
    return dir_ / "stage";
  }();
};

TEST_F(ExtractZip, WritesFilesAndFoldersWithTheirPermissionBits) {
  // Puts the regular-file type and the permission bits in the upper half of the attributes, where
  // a Unix host keeps them.
  const auto unixFile = [](std::uint32_t mode) { return mode << 16 | 0100000u << 16; };
  ASSERT_TRUE(extract({
                          {.name = "./halvirvpn", .data = "program", .attributes = unixFile(0755)},
                          {.name = "wide", .data = "w", .attributes = unixFile(0777)},
                          {.name = "readonly", .data = "r", .attributes = unixFile(0444)},
                          {.name = "foreign", .data = "f", .host = 7},
                          {.name = "bin/", .attributes = 040700u << 16},
                          {.name = "sub/deep/x.txt", .data = "deep"},
                          {.name = "empty", .data = ""},
                          {.name = "/", .attributes = 040755u << 16},
                      })
                  .ok());
  EXPECT_EQ(read("halvirvpn"), "program");
  EXPECT_EQ(read("sub/deep/x.txt"), "deep");
#ifndef _WIN32
  EXPECT_EQ(mode("halvirvpn"), 0755u);
  EXPECT_EQ(mode("wide"), 0755u);
  EXPECT_EQ(mode("readonly"), 0444u);
  EXPECT_EQ(mode("foreign"), 0644u);
  // The archive asks for 0700, but folders get 0755 whatever their entry says. sub/deep has no
  // entry of its own and is created for the file inside it.
  EXPECT_EQ(mode("bin"), 0755u);
  EXPECT_EQ(mode("sub/deep"), 0755u);
#endif
  // read returns an empty string for a missing file too, so existence needs its own check.
  EXPECT_TRUE(fs::is_regular_file(destination_ + "/empty"));
}

TEST_F(ExtractZip, RefusesOtherEntryKindsAndDuplicates) {
  auto status = extract({{.name = "link", .data = "/etc/passwd", .attributes = 0120777u << 16}});
  EXPECT_EQ(status.error().message(), "unsupported update archive entry type for \"link\"");

  // The second entry must fail and not overwrite the first. Only the start of the message is
  // compared, since detail about the cause follows it.
  status = extract({{.name = "a", .data = "1"}, {.name = "a", .data = "2"}});
  EXPECT_TRUE(status.error().message().starts_with("could not create update file \"a\": ")) << status.error().message();
  EXPECT_EQ(read("a"), "1");
}

// The entry declares 10 bytes but holds 3; a short file must not pass as extracted.
TEST_F(ExtractZip, FailsOnDataShorterThanDeclared) {
  const auto status = extract({{.name = "short", .data = "abc", .declaredSize = 10}});
  EXPECT_TRUE(status.error().message().starts_with("could not extract update file \"short\": "))
      << status.error().message();
}

TEST_F(ExtractZip, BoundsTheDeclaredTotalBeforeReadingData) {
  // Two entries declaring exactly the limit pass the size test and only then
  // fail for their short data; one byte more fails before anything is read.
  const std::uint32_t half = kMaxExtractedBytes / 2;
  auto status = extract({{.name = "a", .data = "", .declaredSize = half}, {.name = "b", .data = "", .declaredSize = half}});
  EXPECT_TRUE(status.error().message().starts_with("could not extract update file \"a\"")) << status.error().message();

  // Extraction refuses to create a file that already exists, so an "a" left by the failed run
  // could spoil the next one.
  emptyStage();
  status = extract({{.name = "a", .data = "x", .declaredSize = 1}, {.name = "b", .data = "", .declaredSize = kMaxExtractedBytes}});
  EXPECT_EQ(status.error().message(), "update archive exceeds extraction size limit");
  // The sum is checked as each entry is reached. The first declares 1 byte and is written; the
  // second would bring the total to the limit plus one and stops the run.
  EXPECT_EQ(read("a"), "x");
}

TEST_F(ExtractZip, BoundsTheEntryCountBeforeWritingAnything) {
  // Entries naming the folder itself count but create nothing, which keeps
  // this test quick.
  std::vector<ZipEntry> entries(kMaxArchiveEntries + 1, ZipEntry{.name = "/"});
  // A real file comes first so that the empty stage below proves the count is checked before the
  // first entry is written.
  entries.front() = {.name = "halvirvpn", .data = "program"};
  EXPECT_EQ(extract(entries).error().message(), "update archive has too many entries");
  EXPECT_EQ(extractedCount(), 0u);

  // Leaves exactly kMaxArchiveEntries, the largest count that passes.
  entries.pop_back();
  ASSERT_TRUE(extract(entries).ok());
  EXPECT_EQ(read("halvirvpn"), "program");
}

// "hi there" compressed with bzip2 and with raw Deflate.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }
// The list carries its own length, so the zero bytes inside the data do not cut the string short.
const std::string kBzip2 = bytes({0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xee, 0x5c, 0x62, 0xf2, 0x00,
                                  0x00, 0x02, 0x11, 0x80, 0x40, 0x00, 0x02, 0x60, 0x14, 0x00, 0x20, 0x00, 0x30, 0xc0, 0x08,
                                  0x61, 0xa4, 0xb4, 0x1a, 0x30, 0xbb, 0x92, 0x29, 0xc2, 0x84, 0x87, 0x72, 0xe3, 0x17, 0x90});
const std::string kDeflate = bytes({0xcb, 0xc8, 0x54, 0x28, 0xc9, 0x48, 0x2d, 0x4a, 0x05, 0x00});

TEST_F(ExtractZip, ReadsStoredAndDeflatedEntriesOnly) {
  ASSERT_TRUE(extract({{.name = "deflated", .data = "hi there", .method = 8, .compressed = kDeflate}}).ok());
  EXPECT_EQ(read("deflated"), "hi there");

  // Clears the file from the first half, so the count of 0 below shows that an unsupported method
  // is refused before its file is created.
  emptyStage();
  const auto status = extract({{.name = "bzip2", .data = "hi there", .method = 12, .compressed = kBzip2}});
  EXPECT_EQ(status.error().message(), "could not read update archive entry \"bzip2\": unsupported compression method 12");
  EXPECT_EQ(extractedCount(), 0u);
}

// The ZIP library shows a NUL in a name as a space; the recorded name counts,
// with the central directory's end found either way.
TEST_F(ExtractZip, RefusesANameHidingANul) {
  for (const testing::ZipLayout layout : {testing::ZipLayout{}, testing::ZipLayout{.zip64 = true}}) {
    emptyStage();
    ASSERT_TRUE(extract({{.name = "halvirvpn", .data = "program"}}, layout).ok()) << layout.zip64;
    EXPECT_EQ(read("halvirvpn"), "program");

    emptyStage();
    // The explicit length of 14 is 9 characters, the NUL and 4 more; without it the name would end
    // at the NUL and look harmless. The folder entry comes first and is created, so the count of 1
    // shows that the refused entry added nothing.
    const auto status = extract({{.name = "sub/", .attributes = 040755u << 16},
                                 {.name = std::string("halvirvpn\0evil", 14), .data = "x"}}, layout);
    EXPECT_EQ(status.error().message(), "unsafe archive path \"halvirvpn\\x00evil\"") << layout.zip64;
    EXPECT_EQ(extractedCount(), 1u);
  }
}

TEST_F(ExtractZip, RefusesWhatIsNotAZipFile) {
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // extractZip opens the file.
  std::ofstream(archive_) << "not a zip";
  const auto status = extractZip(archive_, destination_);
  EXPECT_TRUE(status.error().message().starts_with("invalid ZIP update archive: ")) << status.error().message();
}

}  // namespace
}  // namespace halvirvpn::updater
