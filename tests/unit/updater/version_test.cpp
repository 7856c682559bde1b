/*
 * Checks that versions are parsed strictly as three numbers and compared by value, with errors
 * that quote the text given.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace halvirvpn::updater {
namespace {

// The last case holds 2^64 - 1, the largest value a component can have.
TEST(ParseVersion, AcceptsCanonicalTexts) {
  const struct {
    const char* text;
    Version value;
  } cases[] = {
      {"0.0.0", {0, 0, 0}},
      {"0.3.3", {0, 3, 3}},
      {"10.20.30", {10, 20, 30}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseVersion(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseVersion, RefusesOtherFormsQuotingTheWholeText) {
  // Leading zeros, signs, blanks and bytes outside ASCII are all refused, so a version has just
  // one accepted spelling.
  const char* texts[] = {"1.2", "1.2.3.4", "", "1..3", "01.2.3", "1.02.3", "1.2.x", "x1.2.3", "+1.2.3",
                         " 1.2.3", "1.2.3 ", "1.2.\xd9\xa3", "1.2.-3"};
  for (const char* text : texts) {
    const auto parsed = parseVersion(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), fmt::format("version {} must use numeric x.y.z format",
                                                    std::string("\"") + text + "\""))
        << text;
  }
}

TEST(ParseVersion, ReportsComponentsAboveSixtyFourBits) {
  // 2^64, one above the largest component: the form is right, so the message differs from the one
  // for a bad format.
  const auto parsed = parseVersion("18446744073709551616.0.0");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "version \"18446744073709551616.0.0\" is out of range");
}

TEST(CompareVersions, OrdersNumericallyPerComponent) {
  // Compared as text, "1.10.0" would come before "1.9.9"; as numbers, 10 is above 9.
  EXPECT_EQ(*compareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(*compareVersions("2.0.0", "2.0.0"), 0);
  EXPECT_EQ(*compareVersions("0.3.3", "0.4.0"), -1);
  // Taking the sign of a 64-bit difference would get this wrong, as 2^64 - 2 read as signed is -2.
  EXPECT_EQ(*compareVersions("18446744073709551615.0.0", "1.0.0"), 1);

  // A text that does not parse gives the parser's error, not an order.
  const auto bad = compareVersions("1.2", "1.2.3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "version \"1.2\" must use numeric x.y.z format");
}

}  // namespace
}  // namespace halvirvpn::updater
