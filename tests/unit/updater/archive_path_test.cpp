/*
 * Tables for the rules that decide what a ZIP entry may become on disk. safeArchivePath turns a
 * recorded name into a relative path or refuses it, entryType reads kind and permissions from the
 * attributes, extractedFileMode settles the final mode, and base::quote renders names for the
 * error messages. Nothing here touches the file system.
 */
#include <gtest/gtest.h>

#include "updater/archive_entry.h"
#include "updater/extract.h"
#include "base/text.h"

namespace halvirvpn::updater {
namespace {

// A leading "./" and a directory's final "/" are dropped. An empty path is a success that tells
// the caller there is nothing to create.
TEST(SafeArchivePath, AcceptsPlainRelativeNames) {
  const struct {
    const char* name;
    bool directory;
    const char* path;
  } cases[] = {
      {"halvirvpn", false, "halvirvpn"},
      {"./halvirvpn", false, "halvirvpn"},
      {"bin/", true, "bin"},
      {"bin/tool.so", false, "bin/tool.so"},
      {"sub/update.json", false, "sub/update.json"},  // protected only at the top
      {"/", true, ""},                                // the folder itself: skipped
      {"console/conifer.txt", false, "console/conifer.txt"},
  };
  for (const auto& c : cases) {
    const auto path = safeArchivePath(c.name, c.directory);
    // The streamed operands are evaluated on failure alone, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, c.path);
  }
}

// One final slash is cut before the parts are checked: "a//" becomes "a/" and fails for its empty
// part, and "./" becomes "." and fails as a dot. Device names are refused in any letter case,
// below a folder and with an extension, as "sub/con" and "nul.txt" show.
TEST(SafeArchivePath, RefusesNamesThatLeaveTheFolderOrNameDevices) {
  const struct {
    // A std::string, because the row with a NUL byte would end early as a C string.
    std::string name;
    bool directory;
    std::string quoted;  // the name after the "/" and "./" trimming
  } cases[] = {
      {"../evil", false, "../evil"},
      {"a/../b", false, "a/../b"},
      {"a//b", false, "a//b"},
      {"a/./b", false, "a/./b"},
      {"a/..", false, "a/.."},
      {"..", false, ".."},
      {"/abs", false, "/abs"},
      {"C:/x", false, "C:/x"},
      {"x:y", false, "x:y"},
      {"dir\\file", false, "dir\\file"},
      {"./", true, "."},
      {"a//", true, "a/"},
      {"", false, ""},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
      {"NUL", false, "NUL"},
      {"sub/con", false, "sub/con"},
      {"CONIN$", false, "CONIN$"},
      {"lpt1", false, "lpt1"},
      {"com\xc2\xb2", false, "com\xc2\xb2"},
      {"nul.txt", false, "nul.txt"},
      {"aux/", true, "aux"},
  };
  for (const auto& c : cases) {
    const auto path = safeArchivePath(c.name, c.directory);
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_EQ(path.error().message(), "unsafe archive path " + base::quote(c.quoted)) << c.name;
  }
}

// The comparison ignores letter case and looks at the first part of the path, so
// "current-version/x" is refused although the file itself has another name.
TEST(SafeArchivePath, RefusesTheUpdatersOwnNamesAtTheTop) {
  for (const char* name : {"Update.JSON", "current-version/x", ".halvirvpn-version", "CURRENT-VERSION"}) {
    const auto path = safeArchivePath(name, false);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_EQ(path.error().message(), "archive path " + base::quote(name) + " would overwrite updater state");
  }
}

// Unix and macOS hosts keep the file mode in the upper 16 bits; DOS-like hosts use low flag bits,
// where 0x01 means read-only and 0x10 a directory. Another host yields permissions 0 even if a
// mode is present. A name ending in "/" is a directory even when its mode says regular file.
TEST(EntryType, FollowsTheHostSystemThatMadeTheEntry) {
  constexpr std::uint8_t unix = 3, osx = 19, dos = 0, ntfs = 11, vfat = 14, other = 7;
  const struct {
    const char* name;
    std::uint8_t host;
    std::uint32_t attributes;
    EntryKind kind;
    std::uint32_t permissions;
  } cases[] = {
      {"f", unix, 0100755u << 16, EntryKind::Regular, 0755},
      {"f", osx, 0100444u << 16, EntryKind::Regular, 0444},
      {"d", unix, 040755u << 16, EntryKind::Directory, 0755},
      {"l", unix, 0120777u << 16, EntryKind::SymbolicLink, 0777},
      {"p", unix, 010644u << 16, EntryKind::NamedPipe, 0644},
      {"c", unix, 020644u << 16, EntryKind::CharacterDevice, 0644},
      {"b", unix, 060644u << 16, EntryKind::BlockDevice, 0644},
      {"s", unix, 0140644u << 16, EntryKind::Socket, 0644},
      {"u", unix, 0070644u << 16, EntryKind::Regular, 0644},  // unlisted type
      {"d/", unix, 0100644u << 16, EntryKind::Directory, 0644},
      {"f", dos, 0x20, EntryKind::Regular, 0666},
      {"f", ntfs, 0x01, EntryKind::Regular, 0444},
      {"d", vfat, 0x10, EntryKind::Directory, 0777},
      {"f", other, 0100755u << 16, EntryKind::Regular, 0},
  };
  for (const auto& c : cases) {
    const EntryType type = entryType(c.name, c.host, c.attributes);
    EXPECT_EQ(type.kind, c.kind) << c.name << " host " << int(c.host);
    EXPECT_EQ(type.permissions, c.permissions) << c.name << " host " << int(c.host);
  }
  EXPECT_EQ(extractedFileMode(0755), 0755u);
  // Write permission for group and others is removed, so 0777 becomes 0755. 0022 has nothing left
  // after that and gets 0644, just like 0.
  EXPECT_EQ(extractedFileMode(0777), 0755u);
  EXPECT_EQ(extractedFileMode(0444), 0444u);
  EXPECT_EQ(extractedFileMode(0), 0644u);
  EXPECT_EQ(extractedFileMode(0022), 0644u);
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(base::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(base::quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  // The literal is split because a hex escape takes in all hex digits that follow, and "caf" would
  // be read as part of it. A stray 0xff is escaped while the valid UTF-8 letter stays as it is.
  EXPECT_EQ(base::quote("\xff" "caf\xc3\xa9"), "\"\\xffcaf\xc3\xa9\"");
  EXPECT_EQ(base::quote("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace halvirvpn::updater
