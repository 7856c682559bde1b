/*
 * Checks the JSON the updater reads and writes: decoding is lenient about unknown members and the
 * case of names but strict about types and trailing values, while encoding is compared byte for
 * byte.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace halvirvpn::updater {
namespace {

TEST(DecodeUpdateManifest, IgnoresUnknownMembersAndMatchesNamesWithoutCase) {
  const auto manifest = decodeUpdateManifest(
      R"({"Version":"0.4.0","notes":"x","assets":{"linux-amd64":{"URL":"https://u/a.zip","sha256":"ab","size":1},)"
      R"("Linux-AMD64":{"url":"https://u/other.zip"}}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "0.4.0");
  // Asset names are data, not member names, so they keep their case: the two spellings stay
  // separate entries with their own URLs.
  ASSERT_EQ(manifest->Assets.count("linux-amd64"), 1u);
  EXPECT_EQ(manifest->Assets.at("linux-amd64").URL, "https://u/a.zip");
  EXPECT_EQ(manifest->Assets.at("linux-amd64").SHA256, "ab");
  EXPECT_EQ(manifest->Assets.at("Linux-AMD64").URL, "https://u/other.zip");

  EXPECT_EQ(decodeUpdateManifest("{} []").error().message(), "multiple JSON values");
  EXPECT_FALSE(decodeUpdateManifest(R"({"version":1})").ok());
}

TEST(EncodeUpdateStatus, WritesTheFieldsInTheirFixedOrder) {
  // The whole text is compared, so reordering or renaming a field fails here.
  EXPECT_EQ(encodeUpdateStatus({true, "0.3.3", "0.4.0", true}),
            R"({"configured":true,"current_version":"0.3.3","latest_version":"0.4.0","update_available":true})");
}

}  // namespace
}  // namespace halvirvpn::updater
