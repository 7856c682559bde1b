// Sealing with the system's data protection for the current user.
#include "platform/seal.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/codec.h"

namespace halvirvpn::platform {
namespace {

// The view is copied into a vector of its own, so the result stays valid after the text behind it
// has gone.
std::vector<std::byte> bytes(std::string_view s) {
  auto span = base::asBytes(s);
  return {span.begin(), span.end()};
}

TEST(Seal, RoundTripWithFreshBlobs) {
  const auto plaintext = bytes("{\"token\":\"t\"}");
  auto sealed = sealForCurrentUser(plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // std::search answers with the end iterator when it finds nothing, so equality here means that
  // the plaintext stands nowhere in the blob.
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plaintext.begin(), plaintext.end()), sealed->end());
  auto opened = unsealForCurrentUser(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);

  auto second = sealForCurrentUser(plaintext);
  ASSERT_TRUE(second.ok());
  // Sealing the same plaintext twice must give two different blobs, and the later blob must still
  // open to the same bytes.
  EXPECT_NE(*second, *sealed);
  EXPECT_EQ(*unsealForCurrentUser(*second), plaintext);
}

TEST(Seal, AlteredOrCutBlobFails) {
  auto sealed = sealForCurrentUser(bytes("secret"));
  ASSERT_TRUE(sealed.ok());
  // The header's version, and the signature at the end.
  for (std::size_t i : {std::size_t(0), sealed->size() - 1}) {
    // Each pass starts from an untouched copy, so exactly one bit differs from a blob that would
    // open.
    auto altered = *sealed;
    altered[i] ^= std::byte{1};
    auto opened = unsealForCurrentUser(altered);
    ASSERT_FALSE(opened.ok()) << i;
    EXPECT_FALSE(opened.error().message().empty());
  }
  EXPECT_FALSE(unsealForCurrentUser(std::span(*sealed).first(sealed->size() / 2)).ok());
  EXPECT_FALSE(unsealForCurrentUser(bytes("not a sealed blob at all")).ok());
}

}  // namespace
}  // namespace halvirvpn::platform
