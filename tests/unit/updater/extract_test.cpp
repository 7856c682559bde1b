#include "updater/extract.h"

#include <sys/stat.h>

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
  base::Status extract(const std::vector<ZipEntry>& entries) {
    testing::writeZip(archive_, entries);
    return extractZip(archive_, destination_);
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(destination_ + "/" + relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  unsigned mode(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::stat((destination_ + "/" + relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  }
  std::size_t extractedCount() const {
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(destination_), {}));
  }

  TempDir dir_;
  std::string archive_ = dir_ / "update.zip";
  std::string destination_ = [this] {
    fs::create_directory(dir_ / "stage");
    return dir_ / "stage";
  }();
};

TEST_F(ExtractZip, WritesFilesAndFoldersWithTheirPermissionBits) {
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
  EXPECT_EQ(mode("halvirvpn"), 0755u);
  EXPECT_EQ(mode("wide"), 0755u);
  EXPECT_EQ(mode("readonly"), 0444u);
  EXPECT_EQ(mode("foreign"), 0644u);
  EXPECT_EQ(mode("bin"), 0755u);
  EXPECT_EQ(mode("sub/deep"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(destination_ + "/empty"));
}

TEST_F(ExtractZip, RefusesOtherEntryKindsAndDuplicates) {
  auto status = extract({{.name = "link", .data = "/etc/passwd", .attributes = 0120777u << 16}});
  EXPECT_EQ(status.error().message(), "unsupported update archive entry type for \"link\"");

  status = extract({{.name = "a", .data = "1"}, {.name = "a", .data = "2"}});
  EXPECT_TRUE(status.error().message().starts_with("could not create update file \"a\": ")) << status.error().message();
  EXPECT_EQ(read("a"), "1");
}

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

  fs::remove_all(destination_);
  fs::create_directory(destination_);
  status = extract({{.name = "a", .data = "x", .declaredSize = 1}, {.name = "b", .data = "", .declaredSize = kMaxExtractedBytes}});
  EXPECT_EQ(status.error().message(), "update archive exceeds extraction size limit");
  EXPECT_EQ(read("a"), "x");
}

TEST_F(ExtractZip, BoundsTheEntryCountBeforeWritingAnything) {
  // Entries naming the folder itself count but create nothing, which keeps
  // this test quick.
  std::vector<ZipEntry> entries(kMaxArchiveEntries + 1, ZipEntry{.name = "/"});
  entries.front() = {.name = "halvirvpn", .data = "program"};
  EXPECT_EQ(extract(entries).error().message(), "update archive has too many entries");
  EXPECT_EQ(extractedCount(), 0u);

  entries.pop_back();
  ASSERT_TRUE(extract(entries).ok());
  EXPECT_EQ(read("halvirvpn"), "program");
}

TEST_F(ExtractZip, RefusesWhatIsNotAZipFile) {
  std::ofstream(archive_) << "not a zip";
  const auto status = extractZip(archive_, destination_);
  EXPECT_TRUE(status.error().message().starts_with("invalid ZIP update archive: ")) << status.error().message();
}

}  // namespace
}  // namespace halvirvpn::updater
