/*
 * Checks how an account profile is sealed, stored and read back. Each test runs in a fresh
 * temporary folder, and XDG_DATA_HOME points into it so that the seal key on Linux belongs to that
 * test alone. The tests go from the sealed envelope, through the file writer that replaces its
 * target in one step, to saving and loading a whole profile, which uses both. Moving the data home
 * in mid-test plays the part of a different user.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "account/profile.h"
#include "account/sealed_secret.h"
#include "support/base_temp_env.h"

namespace halvirvpn::account {
namespace {

namespace fs = std::filesystem;

// A private folder that also holds this test's seal key.
class SealedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs that happen at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("halvirvpn-seal-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "data");
    useDataHome(root_ / "data");
  }
  void TearDown() override {
    // The override ends before the folder it names is deleted.
    dataHome_.reset();
    fs::remove_all(root_);
  }

  // Where the seal key lives on Linux; another folder stands for another user.
  void useDataHome(const fs::path& folder) {
    // The old override ends before the new one starts, so two are never nested.
    dataHome_.reset();
    dataHome_.emplace("XDG_DATA_HOME", folder.string());
  }

  static std::string read(const fs::path& p) {
    // Binary mode keeps line ends as stored on Windows as well. A file that cannot be opened reads
    // as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  // Optional, so that a test can swap the override and TearDown can end it early.
  std::optional<halvirvpn::testing::ScopedEnv> dataHome_;
};

TEST_F(SealedFiles, SealAndOpenRoundTrip) {
  auto sealed = sealLocalSecretJSON(R"({"secret":"s3cret"})");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // The same format name is expected on each platform, although the key comes from different
  // places.
  EXPECT_TRUE(sealed->starts_with(R"({"format":"dpapi-v1","data":")"));
  EXPECT_TRUE(sealed->ends_with("\"}\n"));
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  auto opened = openLocalSecretJSON(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, R"({"secret":"s3cret"})");

#ifndef _WIN32
  // Another user's key does not open it.
  useDataHome(root_ / "other");
  // The new data home starts out empty, so the key that sealed the text is not found there.
  fs::create_directories(root_ / "other");
  EXPECT_FALSE(openLocalSecretJSON(*sealed).ok());
#endif
}

TEST_F(SealedFiles, EnvelopeErrors) {
  // The first four fail on the shape of the envelope: missing fields, a format name in the wrong
  // case, empty data, no JSON at all. The last two have the right shape but bad base64: "AAA"
  // lacks its padding, and the B in "AAB=" leaves non-zero bits after the second byte.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "unencrypted or invalid secret envelope"},
      {R"({"format":"DPAPI-V1","data":"AAAA"})", "unencrypted or invalid secret envelope"},
      {R"({"format":"dpapi-v1","data":""})", "unencrypted or invalid secret envelope"},
      {"not json", "unencrypted or invalid secret envelope"},
      {R"({"format":"dpapi-v1","data":"AAA"})", "invalid encrypted secret envelope"},
      {R"({"format":"dpapi-v1","data":"AAB="})", "invalid encrypted secret envelope"},
  };
  for (const auto& [text, message] : cases) {
    auto opened = openLocalSecretJSON(text);
    ASSERT_FALSE(opened.ok()) << text;
    EXPECT_EQ(opened.error().message(), message) << text;
  }
  EXPECT_EQ(sealLocalSecretJSON("").error().message(), "empty account profile");
}

TEST_F(SealedFiles, AtomicWriteCreatesFoldersAndReplacesInOneStep) {
  const fs::path path = root_ / "a" / "b" / "account.json";
  // Neither "a" nor "b" exists yet, so the first write has to create both. The second finds the
  // file in place and must replace it.
  ASSERT_TRUE(writeAccountProfileFile(path.string(), "one").ok());
  ASSERT_TRUE(writeAccountProfileFile(path.string(), "two").ok());
  EXPECT_EQ(read(path), "two");
#ifndef _WIN32
  // The mask keeps just the permission bits. The file must be 0600 and its folder 0700, so nobody
  // but the owner can read the profile or list the folder.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // One entry means that the two writes left nothing beside account.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A failing replace (the target is a folder) leaves it and no temporary file.
  const fs::path folder = root_ / "a" / "taken";
  // The inner folder makes the target non-empty, and its survival shows that the failed write
  // removed nothing.
  fs::create_directories(folder / "inside");
  EXPECT_FALSE(writeAccountProfileFile(folder.string(), "three").ok());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // The scan covers the folder that holds the target.
  for (const auto& entry : fs::directory_iterator(root_ / "a")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".account-")) << entry.path();
  }
}

TEST_F(SealedFiles, ProfileSaveAndLoad) {
  const std::string path = (root_ / "cfg" / "account.json").string();
  AccountProfile profile;
  profile.URL = "https://control.example";
  profile.Username = "alice";
  profile.Token = "token-value";
  profile.PrivateKey = "private";
  profile.PublicKey = "public";
  ASSERT_TRUE(saveAccountProfile(path, profile).ok());
  const std::string onDisk = read(path);
  EXPECT_EQ(onDisk.find("token-value"), std::string::npos);
  auto plain = openLocalSecretJSON(onDisk);
  ASSERT_TRUE(plain.ok());
  // The comparison is on exact text, so the order of the members is fixed as well as their names.
  EXPECT_EQ(*plain, R"({"url":"https://control.example","username":"alice","token":"token-value",)"
                    R"("private_key":"private","public_key":"public"})");
  auto loaded = loadAccountProfile(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Token, "token-value");
  EXPECT_EQ(loaded->PublicKey, "public");

  auto missing = loadAccountProfile((root_ / "none" / "account.json").string());
  ASSERT_FALSE(missing.ok());
  // A missing file can be told apart from other failures, so a caller can treat it as not signed
  // in yet.
  EXPECT_TRUE(missing.error().notFound());

#ifndef _WIN32
  // The file is unchanged and only the key is out of reach, so the load must fail at decryption.
  useDataHome(root_ / "other");
  EXPECT_EQ(loadAccountProfile(path).error().message(), "cannot decrypt account profile");
#endif
}

}  // namespace
}  // namespace halvirvpn::account
