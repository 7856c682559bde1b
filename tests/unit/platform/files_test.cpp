/*
 * Exercises the file helpers of the platform layer on real files in temporary folders: replacing,
 * capped and positioned reading, exclusive creation, and making, listing and removing folder
 * trees. Calls that must fail are checked for their error and, where a file or folder was at
 * stake, for leaving the disk as it was. The last two tests work on path text alone and touch no
 * files.
 */
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>

#include <gtest/gtest.h>

#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using testing::TempDir;

// Binary mode keeps Windows from translating line ends, so the bytes compare exactly. A file that
// cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplaceFile, ReplacesInOneStep) {
  TempDir dir;
  std::ofstream(dir / "target") << "old";
  std::ofstream(dir / "source") << "new";
  ASSERT_TRUE(replaceFile(dir / "source", dir / "target").ok());
  EXPECT_EQ(slurp(dir / "target"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "source"));

  auto missing = replaceFile(dir / "nothing", dir / "target");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_EQ(slurp(dir / "target"), "new");
}

TEST(ReadFile, CapsAndReportsMissing) {
  TempDir dir;
  std::ofstream(dir / "f") << "0123456789";
  // The limit shortens the result without an error: 4 of the 10 bytes come back.
  EXPECT_EQ(*readFile(dir / "f", 4), "0123");
  EXPECT_EQ(*readFile(dir / "f", 100), "0123456789");
  auto missing = readFile(dir / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_NE(missing.error().message().find("none"), std::string::npos);
}

// Reads at any offset, in any order, with the end of the file told apart
// from a short read; a non-ASCII name opens (wide names on Windows).
TEST(ReadableFile, ReadsAtOffsets) {
  TempDir dir;
  const std::string path = dir / "d\xc3\xa9j\xc3\xa0-vu";
  ASSERT_TRUE(createOrTruncate(path, kPrivateFileMode)->write(std::string_view("0123456789")).ok());
  auto file = openForReading(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->size(), 10u);

  std::string got(3, '\0');
  ASSERT_TRUE(file->readAt(7, std::as_writable_bytes(std::span(got))).ok());
  EXPECT_EQ(got, "789");
  ASSERT_TRUE(file->readAt(0, std::as_writable_bytes(std::span(got))).ok());
  EXPECT_EQ(got, "012");

  std::string room(8, '\0');
  // Only 4 bytes lie between offset 6 and the end at 10, so the room of 8 is filled in part; a
  // count of 0 means the end itself.
  EXPECT_EQ(*file->readSomeAt(6, std::as_writable_bytes(std::span(room))), 4u);
  EXPECT_EQ(*file->readSomeAt(10, std::as_writable_bytes(std::span(room))), 0u);
  // readAt is all or nothing: 3 bytes from offset 8 would end at 11, past the 10 there are, so it
  // fails.
  auto past = file->readAt(8, std::as_writable_bytes(std::span(got)));
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().message().find(path), std::string::npos);

  auto missing = openForReading(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());
}

TEST(CreateExclusive, NewFileInNewFolders) {
  TempDir dir;
  std::string folder = dir / "a/b/c";
  ASSERT_TRUE(createDirectories(folder).ok());
  ASSERT_TRUE(createDirectories(folder).ok());

  auto file = createExclusive(folder + "/secret");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("payload")).ok());
  ASSERT_TRUE(file->sync().ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(slurp(folder + "/secret"), "payload");

  auto again = createExclusive(folder + "/secret");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), base::Error::Kind::AlreadyExists);
  EXPECT_EQ(slurp(folder + "/secret"), "payload");

  // A file in the way of a folder is an error, not a silent success.
  EXPECT_FALSE(createDirectories(folder + "/secret/x").ok());
}

TEST(CreateDirectories, BoundsTheDepthBeforeMakingAnything) {
  TempDir dir;
  // The limit counts the whole path, so the levels down to the temporary folder are counted first.
  // If its path has 3 separators, nested(256) adds "/d" 253 times.
  const auto levels = std::size_t(std::ranges::count_if(dir.path(), [](char c) { return c == '/' || c == kPathSeparator; }));
  const auto nested = [&](std::size_t depth) {
    std::string path = dir.path();
    for (std::size_t level = levels; level < depth; ++level) path += "/d";
    return path;
  };
  ASSERT_TRUE(createDirectories(nested(kMaxFolderDepth)).ok());
  EXPECT_EQ(*fileKind(nested(kMaxFolderDepth)), FileKind::Directory);
  // Clears the tree so that the check below for a missing folder proves that a refused call made
  // nothing, not even the first level.
  ASSERT_TRUE(removeAll(dir / "d").ok());

  // Far too deep for recursion: it must fail cleanly, not take the stack.
  for (const std::size_t depth : {kMaxFolderDepth + 1, std::size_t(30000)}) {
    auto made = createDirectories(nested(depth));
    ASSERT_FALSE(made.ok()) << depth;
    EXPECT_EQ(made.error().message(), "mkdir: path nests more than 256 folders");
    EXPECT_EQ(*fileKind(dir / "d"), FileKind::Missing);
  }
}

TEST(RemoveAndList, Trees) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir / "t/x/y", 0755).ok());
  std::ofstream(dir / "t/x/y/f") << "1";
  std::ofstream(dir / "t/g") << "2";
  auto names = listDirectory(dir / "t");
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"g", "x"}));
  EXPECT_EQ(*fileKind(dir / "t/x"), FileKind::Directory);
  EXPECT_EQ(*fileKind(dir / "t/g"), FileKind::Regular);
  EXPECT_EQ(*fileKind(dir / "t/g", FinalLink::Followed), FileKind::Regular);

  ASSERT_TRUE(removeAll(dir / "t").ok());
  EXPECT_EQ(*fileKind(dir / "t"), FileKind::Missing);
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
  // Removing a missing tree succeeds, while removing a missing file is an error.
  EXPECT_TRUE(removeAll(dir / "t").ok());
  EXPECT_TRUE(removeFile(dir / "t").error().notFound());
}

TEST(PathParts, Cases) {
  // A path without a folder has the parent ".", a run of slashes counts as one, and the root is
  // its own parent with an empty name.
  const struct {
    std::string path, parent, name;
  } cases[] = {
      {"name", ".", "name"}, {"/name", "/", "name"}, {"a/b//c", "a/b", "c"}, {"/a/b", "/a", "b"}, {"/", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
    EXPECT_EQ(fileName(c.path), c.name) << c.path;
  }
}

TEST(ReservedDeviceName, Table) {
  // The part before the first dot or colon decides, with trailing spaces dropped and case ignored,
  // so "NUL.tar.gz" and "con .txt" are reserved. The superscripts one, two and three count as port
  // digits.
  for (auto name : {"CON", "con", "Nul", "nul.txt", "NUL.tar.gz", "com1", "COM9", "lpt9.tar.gz", "LPT1", "con ", "con .txt",
                    "aux:stream", "prn.", "CONIN$", "conout$.x", "COM\u00b9", "com\u00b2", "lpt\u00b3.txt"}) {
    EXPECT_TRUE(isReservedDeviceName(name)) << name;
  }
  // Near misses: a port digit of 0, two digits or none, a leading space, a longer word, and
  // "conin" without its dollar sign.
  for (auto name : {"", "console", "com0", "com10", "lpt", "com", "nul_", " con", "connect.txt", "xcon", "COM\u00b4", "conin"}) {
    EXPECT_FALSE(isReservedDeviceName(name)) << name;
  }
}

}  // namespace
}  // namespace halvirvpn::platform
