/*
 * Checks the text helpers: finding Unicode white space, quoting for messages, decoding one UTF-8
 * character and reading decimal numbers. Bytes that are not valid UTF-8 run through several tests,
 * because each helper has to give a defined answer for them.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "base/text.h"

namespace halvirvpn::base {
namespace {

TEST(Text, WhiteSpaceAtEitherEndOrInside) {
  struct Case {
    std::string_view text;
    bool edge;
    bool inside;
  };
  const Case cases[] = {
      {"token", false, false},
      {"", false, false},
      {" token", true, true},
      {"token\v", true, true},
      {"to ken", false, true},
      {"\xc2\xa0token", true, true},        // U+00A0
      {"token\xe3\x80\x80", true, true},    // U+3000
      {"to\xe2\x80\xa8ken", false, true},   // U+2028
      {"token\xe2\x80\x8b", false, false},  // U+200B is not white space
      {"caf\xc3\xa9", false, false},
      {"\xff", false, false},               // invalid bytes are not white space
  };
  for (const auto& c : cases) {
    // The text is quoted in the failure message so that invisible characters can be seen.
    EXPECT_EQ(startsOrEndsWithUnicodeWhiteSpace(c.text), c.edge) << quote(c.text);
    EXPECT_EQ(containsUnicodeWhiteSpace(c.text), c.inside) << quote(c.text);
  }
}

TEST(Text, QuoteEscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\t\n\x01\x7f"), R"("\t\n\x01\x7f")");
  // The literal is split after \xff because a hex escape takes all hex digits that follow, and c,
  // a and f are such digits.
  EXPECT_EQ(quote("\xff" "caf\xc3\xa9"), "\"\\xffcaf\xc3\xa9\"");
  EXPECT_EQ(quote("\xe2\x80\xa8"), R"("\u2028")");
}

TEST(Text, DecodeUtf8RefusesOverlongAndSurrogates) {
  // In turn: a slash spelled in two bytes, the surrogate U+D800, and a sequence cut off before its
  // third byte.
  EXPECT_FALSE(decodeUtf8("\xc0\xaf"));
  EXPECT_FALSE(decodeUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(decodeUtf8("\xe2\x82"));
  // The "!" behind the euro sign shows that one character is decoded and that length counts its
  // bytes alone.
  auto euro = decodeUtf8("\xe2\x82\xac!");
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->codePoint, U'\u20ac');
  EXPECT_EQ(euro->length, 3u);
}

TEST(Text, ParseDecimalTakesTheWholeTextOnly) {
  EXPECT_EQ(parseDecimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parseDecimal<std::int64_t>("-7"), -7);
  // 65536 is one past the 16-bit maximum. A plus sign is refused too, unlike in the flag parser.
  for (std::string_view refused : {"", "65536", "-1", "+1", "1 ", " 1", "1x", "0x1"})
    EXPECT_FALSE(parseDecimal<std::uint16_t>(refused)) << refused;
}

}  // namespace
}  // namespace halvirvpn::base
