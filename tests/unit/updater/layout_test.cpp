/*
 * Checks how the updater finds and keeps its state on disk: the install root, the version pointer,
 * the install marker, the settings file and the lock. Each test works in its own temporary
 * directory and prepares files with writeFile before calling the function under test. Within a
 * test the steps share that directory, so a later check may depend on the file an earlier one
 * left.
 */
#include "updater/layout.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/base_temp_env.h"
#include "updater/install.h"
#include "updater/settings.h"

namespace halvirvpn::updater {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // caller goes on. Binary mode keeps "\r\n" as written.
  std::ofstream(path, std::ios::binary) << content;
}

TEST(InstallRoot, ComesFromTheEnvironmentCleaned) {
  TempDir dir;
  {
    // The directory "a" is never created, so ".." has to be resolved in the text of the path, not
    // on disk.
    ScopedEnv home("HALVIRVPN_HOME", "  " + dir.path() + "/a/../root/  ");
    EXPECT_EQ(installRoot(), dir.path() + platform::kPathSeparator + "root");
  }
  {
    // Blanks count as unset; the test program does not live under "versions".
    ScopedEnv home("HALVIRVPN_HOME", " \t ");
    EXPECT_EQ(installRoot(), std::nullopt);
  }
}

TEST(CurrentVersion, ReadsThePointerOrFallsBackToTheBuiltIn) {
  TempDir root;
  // No root and a root without a pointer both fall back to the built-in version.
  EXPECT_EQ(*currentVersion("", "0.3.3"), "0.3.3");
  EXPECT_EQ(*currentVersion(root / "missing", "0.3.3"), "0.3.3");

  writeFile(root / "current-version", "0.4.0\r\n");
  EXPECT_EQ(*currentVersion(root.path(), "0.3.3"), "0.4.0");

  // An empty pointer is an error, not a reason to fall back: only a missing one is.
  writeFile(root / "current-version", "");
  EXPECT_EQ(currentVersion(root.path(), "0.3.3").error().message(),
            "invalid current-version pointer: version \"\" must use numeric x.y.z format");

  std::filesystem::remove(root / "current-version");
  // A directory under the pointer's name exists but cannot be read as a file, which must not pass
  // for a missing pointer.
  std::filesystem::create_directory(root / "current-version");
  EXPECT_TRUE(currentVersion(root.path(), "0.3.3").error().message().starts_with("could not read current-version pointer: "));

  EXPECT_EQ(currentVersion("", "0.3").error().message(),
            "invalid embedded version: version \"0.3\" must use numeric x.y.z format");
}

TEST(InstalledVersion, NeedsAMarkerWithExactlyThatVersion) {
  TempDir dir;
  EXPECT_FALSE(installedVersion(dir.path(), "0.4.0"));
  writeFile(dir / ".halvirvpn-version", " 0.4.0 \n");
  EXPECT_TRUE(installedVersion(dir.path(), "0.4.0"));
  EXPECT_FALSE(installedVersion(dir.path(), "0.4.1"));
}

TEST(WriteCurrentVersion, ReplacesThePointerLeavingNoTemporaryFile) {
  TempDir root;
  writeFile(root / "current-version", "0.3.3\n");
  ASSERT_TRUE(writeCurrentVersion(root.path(), "0.4.0").ok());
  EXPECT_EQ(*currentVersion(root.path(), "0.3.3"), "0.4.0");
  // Five characters of "0.4.0" and one byte after them; a line end of "\r\n" would make 7.
  EXPECT_EQ(std::filesystem::file_size(root / "current-version"), 6u);
  // A temporary file left behind would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);

  EXPECT_FALSE(writeCurrentVersion(root / "missing", "0.4.0").ok());
}

TEST(LoadUpdateSettings, ReadsOneObjectOfKnownKeys) {
  TempDir root;
  EXPECT_EQ(*loadUpdateSettings(""), "");
  EXPECT_EQ(*loadUpdateSettings(root.path()), "");

  // Names match without case and the URL keeps its blanks, but unknown names and a second value
  // are refused.
  const struct {
    std::string content;
    std::string url;  // expected, unless `error` is set
    std::string error;
  } cases[] = {
      {"{}", "", ""},
      {R"({"manifest_url":" https://u/m "})" "\n\n", " https://u/m ", ""},
      {R"({"Manifest_URL":"https://u/m"})", "https://u/m", ""},
      {R"({"manifest_url":"https://u/m","channel":"beta"})", "", "invalid update settings: unknown field \"channel\""},
      {"{} {}", "", "invalid update settings: multiple JSON values"},
      {R"({"manifest_url":5})", "", "invalid update settings: field \"manifest_url\" must be a string"},
  };
  for (const auto& c : cases) {
    writeFile(root / "update.json", c.content);
    const auto url = loadUpdateSettings(root.path());
    if (c.error.empty()) {
      ASSERT_TRUE(url.ok()) << c.content << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url.ok()) << c.content;
      EXPECT_EQ(url.error().message(), c.error);
    }
  }
#ifndef _WIN32  // Windows takes ".." by name, so the path is the root again
  // The loop left update.json as a regular file, so a path going through it fails in another way
  // than a missing file does and is reported.
  EXPECT_TRUE(loadUpdateSettings(root.path() + "/update.json/..").error().message().starts_with("could not read update settings: "));
#endif
}

TEST(UpdateLock, ExcludesASecondHandleEvenInTheSameProcess) {
  TempDir root;
  {
    auto first = acquireUpdateLock(root.path());
    ASSERT_TRUE(first.ok()) << first.error().message();
    // This thread holds the first lock itself, so the second call has to fail rather than wait.
    EXPECT_FALSE(acquireUpdateLock(root.path()).ok());
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((root / ".update.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  }
  // The first lock went with its scope, so the same root can be locked again.
  EXPECT_TRUE(acquireUpdateLock(root.path()).ok());
  EXPECT_FALSE(acquireUpdateLock(root / "missing").ok());
}

}  // namespace
}  // namespace halvirvpn::updater
