/*
 * Checks base64 and hex in both directions, the wiping of secrets and the source of random bytes.
 * The decoders must accept one spelling of a value and refuse near misses, apart from line breaks
 * in base64 on request and letter case in hex.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

namespace halvirvpn::base {
namespace {

std::string text(const std::vector<std::byte>& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

TEST(Base64, EncodesWithPadding) {
  // The last row has an explicit length, since a plain literal would end at its NUL byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (auto [plain, encoded] : cases) {
    // The temporary string lives until the end of this statement, so its bytes are still there
    // while they are encoded.
    EXPECT_EQ(base64Encode(asBytes(std::string(plain))), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded;
    EXPECT_EQ(text(*decoded), plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  // With loose trailing bits, "Zg==" and "Zh==" would both decode to "f": g is 100000, h is
  // 100001, and the last four bits are not part of the byte.
  const std::string_view bad[] = {
      "Zg",        // padding missing
      "Zm8",       // padding missing
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zg==Zg==",  // padding in the middle
      "Zm9v\n",    // a line break without permission
      "Zm-v",      // URL-safe alphabet
      "Zm 9v",     // space
      "=Zg=",      // padding first
      "Z===",
  };
  for (auto input : bad) EXPECT_FALSE(base64Decode(input).ok()) << input;
}

TEST(Base64, LineBreaksSkippedOnlyWhenAsked) {
  // CR and LF are skipped between groups and at the end. A space is refused even then.
  auto decoded = base64Decode("Zm9v\r\nYmFy\nYg==\n", true);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(text(*decoded), "foobarb");
  EXPECT_FALSE(base64Decode("Zm9v\nYmFy", false).ok());
  EXPECT_FALSE(base64Decode("Zm9v Yg==", true).ok());
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hexEncode(asBytes(std::string("\x00\xab\xff", 3))), "00abff");
  // Decoding takes either letter case, while encoding writes lower case.
  auto decoded = hexDecode("00ABff");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(text(*decoded), std::string("\x00\xab\xff", 3));
  for (auto bad : {"abc", "0g", "0x00", " 00"}) EXPECT_FALSE(hexDecode(bad).ok()) << bad;
}

TEST(SecureZero, ClearsContainer) {
  // 33 is not a multiple of a word size, so a wipe that works in words must also clear the odd
  // last byte.
  std::vector<std::byte> secret(33, std::byte{0x5a});
  secureZero(secret);
  for (auto b : secret) EXPECT_EQ(b, std::byte{0});
}

TEST(RandomBytes, FillsDistinctValues) {
  std::array<std::byte, 32> a{}, b{};
  randomBytes(a);
  randomBytes(b);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvirvpn::base
