// Folder and file rules as POSIX has them: XDG folders, modes, owners, links.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Mode bits of what `path` leads to, links followed. The mask drops the file type and keeps the
// setuid, setgid and sticky bits, so a stray one of those fails a comparison too. A path that
// cannot be read gives 0 from the zeroed struct.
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
    // The XDG value counts only as an absolute path: a relative one is passed over in favour of
    // $HOME/.config, just like an unset one below.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(*userConfigDir(), "/home/someone/.config");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*userConfigDir(), "/home/someone/.config");
  // With neither variable to go by, the call must report an error instead of making up a folder.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(userConfigDir().ok());
}

TEST(CreateExclusive, PrivateFileInPrivateFolders) {
  TempDir dir;
  std::string folder = dir / "a/b/c";
  ASSERT_TRUE(createDirectories(folder).ok());
  // No mode is passed, so this pins the default. The first and the last folder made are both
  // checked, because parents created on the way must be as private as the leaf.
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  auto file = createExclusive(folder + "/secret");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(modeOf(folder + "/secret"), 0600u);
}

// Another user's uid: the tests run as root, which may hand folders to it.
constexpr uid_t kStranger = 54321;

// Each case builds a folder layout under `config`, then asks about a file that is never created:
// only the folders leading to it are judged. Messages are compared in full, so a case also pins
// which folder was refused and why.
TEST(CheckOwnFolders, RefusesFoldersAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  TempDir dir;
  const std::string config = dir / "config", ours = config + "/HalvirVPN";
  ScopedEnv xdgConfig("XDG_CONFIG_HOME", config);
  ScopedEnv xdgData("XDG_DATA_HOME", dir / "data");
  const std::string file = ours + "/account.json";
  // Lies outside `config`, so it outlasts the clearing between cases and can serve as the target
  // of both links.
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
         // A failed ASSERT returns from this lambda only; the loop still goes on to check the
         // folder.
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
         // lchown changes the link itself, where chown would follow it to `planted`. The target
         // belongs to the stranger as well, so the expected text shows that the link's owner is
         // judged first.
         ASSERT_EQ(::lchown(ours.c_str(), kStranger, kStranger), 0);
       },
       "unsafe folder " + ours + ": a symbolic link owned by another user"},
      {"own link to another user's folder",
       [&] {
         std::filesystem::create_directories(config);
         // Here the link is our own and passes, so the refusal has to come from the target's
         // owner. The message still names the link's path.
         std::filesystem::create_directory_symlink(planted, ours);
       },
       "unsafe folder " + ours + ": owned by another user"},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing; remove_all deletes a link left by the case before, not the
    // folder behind it.
    std::filesystem::remove_all(config);
    c.arrange();
    const auto checked = checkOwnFolders(file);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error) << c.label;
  }

  // A path of the user's own choosing, outside both folders, is not judged.
  ::chmod(planted.c_str(), 0777);
  // Owned by the stranger and now writable by all, this folder would be refused on either ground
  // inside the XDG folders.
  EXPECT_TRUE(checkOwnFolders(planted + "/account.json").ok());
}

TEST(RemoveAndList, LinksAreNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir / "t", 0755).ok());
  // The link points back to the folder holding `t`, so a removal that followed it would delete the
  // whole temporary folder.
  std::filesystem::create_symlink(dir.path(), dir / "t/link");
  EXPECT_EQ(*listDirectory(dir / "t"), std::vector<std::string>{"link"});
  EXPECT_EQ(*fileKind(dir / "t/link"), FileKind::Other);
  EXPECT_EQ(*fileKind(dir / "t/link", FinalLink::Followed), FileKind::Directory);

  ASSERT_TRUE(removeAll(dir / "t").ok());
  EXPECT_EQ(*fileKind(dir / "t"), FileKind::Missing);
  EXPECT_TRUE(std::filesystem::exists(dir.path()));  // the link was not followed
}

}  // namespace
}  // namespace halvirvpn::platform
