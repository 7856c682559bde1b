/*
 * Exercises sealing bytes for the current user with a key kept in a file under the user's data
 * folder. Sealing creates the key when there is none and reuses it afterwards; unsealing only ever
 * reads it. Both refuse a key file that others can reach. The fixture points XDG_DATA_HOME into a
 * temporary folder, so every test starts without a key, and switching that variable stands for
 * switching users.
 */
#include "platform/seal.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::byte> bytes(std::string_view s) {
  auto span = base::asBytes(s);
  return {span.begin(), span.end()};
}

// Member order matters: `xdg` and `keyPath` are initialised from `dir`, which must therefore be
// declared first and is destroyed last.
class Seal : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_DATA_HOME", dir / "data"};
  std::string keyPath = dir / "data/halvirvpn/seal.key";
};

TEST_F(Seal, RoundTripCreatesPrivateKeyOnce) {
  auto sealed = sealForCurrentUser(bytes("{\"token\":\"t\"}"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir / "data/halvirvpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto opened = unsealForCurrentUser(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, bytes("{\"token\":\"t\"}"));

  // A second seal reuses the key and a fresh nonce.
  auto second = sealForCurrentUser(bytes("{\"token\":\"t\"}"));
  ASSERT_TRUE(second.ok());
  // Equal plaintext under the same key must still give a different blob.
  EXPECT_NE(*second, *sealed);
  EXPECT_TRUE(unsealForCurrentUser(*second).ok());
}

TEST_F(Seal, AlteredBlobOrOtherKeyFails) {
  auto sealed = sealForCurrentUser(bytes("secret"));
  ASSERT_TRUE(sealed.ok());
  // Flips one bit in the first byte, in one further in and in the last, as a change anywhere must
  // make the unseal fail.
  for (std::size_t i : {std::size_t(0), std::size_t(24), sealed->size() - 1}) {
    auto altered = *sealed;
    altered[i] ^= std::byte{1};
    EXPECT_FALSE(unsealForCurrentUser(altered).ok()) << i;
  }
  EXPECT_FALSE(unsealForCurrentUser(std::span(*sealed).first(10)).ok());

  // Another user is another key: another data folder.
  TempDir other;
  ScopedEnv otherUser("XDG_DATA_HOME", other / "data");
  // Makes a key in the other folder. Without it the unseal below would fail merely for want of a
  // key and prove nothing about a wrong one.
  ASSERT_TRUE(sealForCurrentUser(bytes("x")).ok());
  EXPECT_FALSE(unsealForCurrentUser(*sealed).ok());
}

TEST_F(Seal, ConcurrentFirstSealsAgreeOnOneKey) {
  // Many rounds: the window between one sealer's failed open and another's
  // link of the fresh key is narrow.
  constexpr int kRounds = 50;
  constexpr int kSealers = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove_all(dir / "data");
    // Sized up front, so each thread writes only its own element and no lock is needed. A slot
    // left unwritten keeps its error and fails the round.
    std::vector<base::Result<std::vector<std::byte>>> blobs(kSealers, base::Error("not run"));
    std::vector<std::thread> sealers;
    for (int i = 0; i < kSealers; ++i) {
      sealers.emplace_back([&, i] { blobs[i] = sealForCurrentUser(bytes("racing")); });
    }
    for (auto& t : sealers) t.join();
    for (const auto& blob : blobs) {
      ASSERT_TRUE(blob.ok()) << "round " << round << ": " << blob.error().message();
      // Opens each blob with the key that ended up on disk; a sealer that had used a key of its
      // own that lost the race would fail here.
      auto opened = unsealForCurrentUser(*blob);
      ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
      EXPECT_EQ(*opened, bytes("racing"));
    }
    // No temporary key file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/halvirvpn"), {}), 1);
  }
}

TEST_F(Seal, UnsealNeverCreatesKey) {
  std::vector<std::byte> blob(64, std::byte{7});
  EXPECT_FALSE(unsealForCurrentUser(blob).ok());
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  // Not even the folder may appear, so a failed unseal leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/halvirvpn"));
}

TEST_F(Seal, RefusesKeyOthersCanReach) {
  auto sealed = sealForCurrentUser(bytes("secret"));
  ASSERT_TRUE(sealed.ok());
  // Group read, others' read and group write are each enough for a refusal. Sealing must fail as
  // well, not replace the key. A failure prints the mode in decimal: 0640 shows as 416.
  for (mode_t mode : {0640, 0604, 0620}) {
    ASSERT_EQ(::chmod(keyPath.c_str(), mode), 0);
    EXPECT_FALSE(unsealForCurrentUser(*sealed).ok()) << mode;
    EXPECT_FALSE(sealForCurrentUser(bytes("x")).ok()) << mode;
  }
  // Back to a private mode, so that the owner is the only ground left for the refusal below.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(keyPath.c_str(), 65534, 65534), 0);
    auto refused = unsealForCurrentUser(*sealed);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("another user"), std::string::npos);
  }
}

TEST_F(Seal, HomeFallbackWhenXdgNotAbsolute) {
  ScopedEnv relative("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", dir / "home");
  // Nothing has made `home` yet, so the seal has to create the whole chain of folders down to the
  // key.
  ASSERT_TRUE(sealForCurrentUser(bytes("x")).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "home/.local/share/halvirvpn/seal.key"));
}

}  // namespace
}  // namespace halvirvpn::platform
