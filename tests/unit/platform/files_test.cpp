#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UserConfigDir, XdgWhenAbsoluteElseHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(*userConfigDir(), "/xdg/config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(*userConfigDir(), "/home/someone/.config");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*userConfigDir(), "/home/someone/.config");
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(userConfigDir().ok());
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
  EXPECT_EQ(*readFile(dir / "f", 4), "0123");
  EXPECT_EQ(*readFile(dir / "f", 100), "0123456789");
  auto missing = readFile(dir / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_NE(missing.error().message().find("none"), std::string::npos);
}

TEST(CreateExclusive, PrivateFileInPrivateFolders) {
  TempDir dir;
  std::string folder = dir / "a/b/c";
  ASSERT_TRUE(createDirectories(folder).ok());
  ASSERT_TRUE(createDirectories(folder).ok());
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);

  auto file = createExclusive(folder + "/secret");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("payload")).ok());
  ASSERT_TRUE(file->sync().ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(slurp(folder + "/secret"), "payload");
  EXPECT_EQ(modeOf(folder + "/secret"), 0600u);

  auto again = createExclusive(folder + "/secret");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), base::Error::Kind::AlreadyExists);
  EXPECT_EQ(slurp(folder + "/secret"), "payload");

  // A file in the way of a folder is an error, not a silent success.
  EXPECT_FALSE(createDirectories(folder + "/secret/x").ok());
}

TEST(CreateDirectories, BoundsTheDepthBeforeMakingAnything) {
  TempDir dir;
  const auto levels = std::size_t(std::ranges::count(dir.path(), '/'));
  const auto nested = [&](std::size_t depth) {
    std::string path = dir.path();
    for (std::size_t level = levels; level < depth; ++level) path += "/d";
    return path;
  };
  ASSERT_TRUE(createDirectories(nested(kMaxFolderDepth)).ok());
  EXPECT_EQ(*fileKind(nested(kMaxFolderDepth)), FileKind::Directory);
  ASSERT_TRUE(removeAll(dir / "d").ok());

  // Far too deep for recursion: it must fail cleanly, not take the stack.
  for (const std::size_t depth : {kMaxFolderDepth + 1, std::size_t(30000)}) {
    auto made = createDirectories(nested(depth));
    ASSERT_FALSE(made.ok()) << depth;
    EXPECT_EQ(made.error().message(), "mkdir: path nests more than 256 folders");
    EXPECT_EQ(*fileKind(dir / "d"), FileKind::Missing);
  }
}

// Another user's uid: the tests run as root, which may hand folders to it.
constexpr uid_t kStranger = 54321;

TEST(CheckOwnFolders, RefusesFoldersAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  TempDir dir;
  const std::string config = dir / "config", ours = config + "/HalvirVPN";
  ScopedEnv xdgConfig("XDG_CONFIG_HOME", config);
  ScopedEnv xdgData("XDG_DATA_HOME", dir / "data");
  const std::string file = ours + "/account.json";
  const std::string planted = dir / "planted";
  std::filesystem::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), kStranger, kStranger), 0);

  const struct {
    const char* label;
    std::function<void()> arrange;
    std::string error;  // empty: accepted
  } cases[] = {
      {"not made yet", [] {}, ""},
      {"private", [&] { std::filesystem::create_directories(ours); }, ""},
      {"root private, the rest not made yet", [&] { std::filesystem::create_directories(config); }, ""},
      {"another user's folder",
       [&] {
         std::filesystem::create_directories(ours);
         ASSERT_EQ(::chown(ours.c_str(), kStranger, kStranger), 0);
       },
       "unsafe folder " + ours + ": owned by another user"},
      {"writable by all",
       [&] {
         std::filesystem::create_directories(ours);
         ::chmod(ours.c_str(), 0777);
       },
       "unsafe folder " + ours + ": writable by other users"},
      {"root writable by the group",
       [&] {
         std::filesystem::create_directories(config);
         ::chmod(config.c_str(), 0775);
       },
       "unsafe folder " + config + ": writable by other users"},
      {"another user's link",
       [&] {
         std::filesystem::create_directories(config);
         std::filesystem::create_directory_symlink(planted, ours);
         ASSERT_EQ(::lchown(ours.c_str(), kStranger, kStranger), 0);
       },
       "unsafe folder " + ours + ": a symbolic link owned by another user"},
      {"own link to another user's folder",
       [&] {
         std::filesystem::create_directories(config);
         std::filesystem::create_directory_symlink(planted, ours);
       },
       "unsafe folder " + ours + ": owned by another user"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(config);
    c.arrange();
    const auto checked = checkOwnFolders(file);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error) << c.label;
  }

  // A path of the user's own choosing, outside both folders, is not judged.
  ::chmod(planted.c_str(), 0777);
  EXPECT_TRUE(checkOwnFolders(planted + "/account.json").ok());
}

TEST(RemoveAndList, Trees) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir / "t/x/y", 0755).ok());
  std::ofstream(dir / "t/x/y/f") << "1";
  std::ofstream(dir / "t/g") << "2";
  std::filesystem::create_symlink(dir.path(), dir / "t/link");
  auto names = listDirectory(dir / "t");
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"g", "link", "x"}));
  EXPECT_EQ(*fileKind(dir / "t/link"), FileKind::Other);
  EXPECT_EQ(*fileKind(dir / "t/x"), FileKind::Directory);

  ASSERT_TRUE(removeAll(dir / "t").ok());
  EXPECT_EQ(*fileKind(dir / "t"), FileKind::Missing);
  EXPECT_TRUE(std::filesystem::exists(dir.path()));  // the link was not followed
  EXPECT_TRUE(removeAll(dir / "t").ok());
  EXPECT_TRUE(removeFile(dir / "t").error().notFound());
}

TEST(ParentDirectory, Cases) {
  EXPECT_EQ(parentDirectory("name"), ".");
  EXPECT_EQ(parentDirectory("/name"), "/");
  EXPECT_EQ(parentDirectory("a/b//c"), "a/b");
  EXPECT_EQ(parentDirectory("/a/b"), "/a");
}

TEST(ReservedDeviceName, Table) {
  for (auto name : {"CON", "con", "Nul", "nul.txt", "NUL.tar.gz", "com1", "COM9", "lpt9.tar.gz", "LPT1", "con ", "con .txt",
                    "aux:stream", "prn.", "CONIN$", "conout$.x", "COM\u00b9", "lpt\u00b3.txt"}) {
    EXPECT_TRUE(isReservedDeviceName(name)) << name;
  }
  for (auto name : {"", "console", "com0", "com10", "lpt", "com", "nul_", " con", "connect.txt", "xcon", "COM\u00b4", "conin"}) {
    EXPECT_FALSE(isReservedDeviceName(name)) << name;
  }
}

}  // namespace
}  // namespace halvirvpn::platform
