// Folder and file rules as Windows has them: the folders from the
// environment, drive and share roots, read-only files, and owners and access
// lists in place of modes.
#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using testing::TempDir;

// An environment variable set in UTF-16 for one scope, as Explorer would
// pass a user's folder whose name is not ASCII.
class ScopedWideEnv {
 public:
  ScopedWideEnv(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
    std::wstring old(32767, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), old.data(), DWORD(old.size()));
    if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = old.substr(0, n);
    ::SetEnvironmentVariableW(name_.c_str(), value);
  }
  ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(UserFolders, FromAppDataAndLocalAppData) {
  ScopedWideEnv appData(L"APPDATA", L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming");
  ScopedWideEnv localAppData(L"LOCALAPPDATA", L"C:\\Users\\J\u00fcrgen\\AppData\\Local");
  EXPECT_EQ(*userConfigDir(), "C:\\Users\\J\u00fcrgen\\AppData\\Roaming");
  EXPECT_EQ(*userDataDir(), "C:\\Users\\J\u00fcrgen\\AppData\\Local");

  ScopedWideEnv noAppData(L"APPDATA", nullptr);
  ScopedWideEnv noLocalAppData(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(userConfigDir().error().message(), "%APPDATA% is not defined");
  EXPECT_EQ(userDataDir().error().message(), "%LOCALAPPDATA% is not defined");
}

TEST(PathParts, DrivesSharesAndBothSeparators) {
  const struct {
    std::string path, parent, name;
  } cases[] = {
      {"C:\\name", "C:\\", "name"},
      {"C:\\a\\b", "C:\\a", "b"},
      {"C:/a/b", "C:/a", "b"},
      {"C:\\a/b\\\\c", "C:\\a/b", "c"},
      {"C:\\", "C:\\", ""},
      {"C:name", "C:", "name"},
      {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
      {"\\\\server\\share\\", "\\\\server\\share\\", ""},
      {"\\top", "\\", "top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
    EXPECT_EQ(fileName(c.path), c.name) << c.path;
  }
}

TEST(AbsolutePath, CleanedWithBackslashes) {
  EXPECT_EQ(*absolutePath("C:\\a\\..\\b\\.\\c\\\\"), "C:\\b\\c");
  EXPECT_EQ(*absolutePath("C:/x/y/"), "C:\\x\\y");
  EXPECT_EQ(*absolutePath("C:\\"), "C:\\");
  const auto relative = absolutePath("some\\where");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, (std::filesystem::current_path() / "some" / "where").string());
}

TEST(UnicodeNames, RoundTripThroughTheSystem) {
  TempDir dir;
  const std::string folder = dir / "gr\u00fc\u00dfe \u20ac \U0001F511";
  ASSERT_TRUE(createDirectories(folder).ok());
  auto file = createExclusive(folder + "\\\u00e9t\u00e9.txt");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(file->write(std::string_view("x")).ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(*listDirectory(folder), std::vector<std::string>{"\u00e9t\u00e9.txt"});
  EXPECT_EQ(*readFile(folder + "/\u00e9t\u00e9.txt", 10), "x");

  // Bytes that are not UTF-8 never reach the system.
  auto invalid = readFile(dir / "\xff", 10);
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message().find("not valid UTF-8"), std::string::npos);
}

TEST(ReplaceFile, OverAnExistingTargetAndNeverByRename) {
  TempDir dir;
  std::ofstream(dir / "target") << "old";
  std::ofstream(dir / "source") << "new";
  // A plain rename refuses an existing target; the replace takes its place.
  EXPECT_EQ(renamePath(dir / "source", dir / "target").error().kind(), base::Error::Kind::AlreadyExists);
  ASSERT_TRUE(replaceFile(dir / "source", dir / "target").ok());
  std::ifstream in(dir / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST(CreateExclusive, WithoutOwnerWriteBitReadOnlyYetRemovable) {
  TempDir dir;
  auto file = createExclusive(dir / "t/locked", 0444);
  ASSERT_FALSE(file.ok());  // no folder yet
  ASSERT_TRUE(createDirectories(dir / "t").ok());
  file = createExclusive(dir / "t/locked", 0444);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("content")).ok());  // the creating handle may write
  ASSERT_TRUE(file->close().ok());
  const auto wide = std::filesystem::path(dir / "t/locked").wstring();
  EXPECT_NE(::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  ASSERT_TRUE(removeAll(dir / "t").ok());
  EXPECT_EQ(*fileKind(dir / "t"), FileKind::Missing);
}

TEST(FileKind, DevicesAreNotFiles) {
  EXPECT_EQ(*fileKind("NUL"), FileKind::Other);
  EXPECT_EQ(*fileKind("C:\\"), FileKind::Directory);
}

// Who may change a folder, set through the access API.
class FolderSecurity {
 public:
  // `sddl` in the security descriptor language, for example "D:(A;;FA;;;WD)".
  static void setAccessList(const std::string& folder, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    auto wide = std::filesystem::path(folder).wstring();
    const DWORD code =
        ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    ASSERT_EQ(code, DWORD(ERROR_SUCCESS)) << folder;
  }
};

TEST(CheckOwnFolders, WalksFromTheUserFolderDown) {
  TempDir dir;
  const std::string config = dir / "config", ours = config + "\\HalvirVPN";
  testing::ScopedEnv appData("APPDATA", config);
  testing::ScopedEnv localAppData("LOCALAPPDATA", dir / "local");
  const std::string file = ours + "\\account.json";

  const struct {
    const char* label;
    std::function<void()> arrange;
    std::string error;  // empty: accepted
  } cases[] = {
      {"not made yet", [] {}, ""},
      {"made by us", [&] { ASSERT_TRUE(createDirectories(ours).ok()); }, ""},
      {"root made, the rest not yet", [&] { ASSERT_TRUE(createDirectories(config).ok()); }, ""},
      // Who else may change a folder is judged in full by the folder
      // security test; this one shows the walk reaches the system's answer.
      {"everyone may change it",
       [&] {
         ASSERT_TRUE(createDirectories(ours).ok());
         FolderSecurity::setAccessList(ours, L"D:(A;;FA;;;OW)(A;;FA;;;SY)(A;;0x1301ff;;;WD)");
       },
       "unsafe folder " + ours + ": writable by other users"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(removeAll(config).ok());
    c.arrange();
    const auto checked = checkOwnFolders(file);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error) << c.label;
  }

  // A path of the user's own choosing, outside both folders, is not judged.
  EXPECT_TRUE(checkOwnFolders(dir / "elsewhere/account.json").ok());
}

}  // namespace
}  // namespace halvirvpn::platform
