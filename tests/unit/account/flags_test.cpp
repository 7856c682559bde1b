/*
 * Checks the command-line layer: integers and durations read from text, quoting for messages, and
 * a flag set that writes parsed values into variables bound to it. The parser tests run tables of
 * accepted and refused texts and compare exact values, and for integers the error messages too.
 * The flag set tests share one fixture struct whose members are the bound variables, so each parse
 * is judged by those members, the leftover arguments and the diagnostics stream.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "account/flags.h"
#include "base/text.h"

namespace halvirvpn::account {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseInteger, BasesSignsUnderscoresAndRange) {
  // The prefix picks the base: 0x1f90 is 4096 + 3840 + 144 = 8080, and a bare leading zero means
  // octal, so 017620 is 8080 too. An underscore may separate digits or follow the prefix. The last
  // two rows are the exact ends of the 64-bit range.
  const std::pair<const char*, std::int64_t> good[] = {
      {"8080", 8080}, {"0x1f90", 8080}, {"0X1F90", 8080}, {"0o17620", 8080}, {"017620", 8080},
      {"0b1111110010000", 8080}, {"-12", -12}, {"+7", 7}, {"0", 0}, {"1_000", 1000}, {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, value] : good) {
    auto parsed = parseInteger(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // Malformed text and well-formed text that does not fit give different messages. "08" is
  // malformed because its leading zero selects octal, which has no digit 8.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"}, {"-", "parse error"}, {"0x", "parse error"}, {"08", "parse error"},
      {"1__0", "parse error"}, {"_1", "parse error"}, {"1_", "parse error"}, {"12ab", "parse error"},
      {" 1", "parse error"}, {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"}, {"0x1ffffffffffffffff", "value out of range"}};
  for (const auto& [text, message] : bad) {
    auto parsed = parseInteger(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

TEST(Duration, ParseAndFormat) {
  // "0" needs no unit, and a fraction may lack its whole part, so ".5s" is 500ms. The bytes c2 b5
  // are the micro sign in UTF-8.
  const std::pair<const char*, nanoseconds> good[] = {
      {"10s", 10s}, {"1m30s", 90s}, {"1.5h", 90min}, {"0", 0s}, {"-2ms", -2ms}, {"+3us", 3us},
      {"1\xc2\xb5s", 1us}, {"300ns", 300ns}, {".5s", 500ms}, {"1h2m3s4ms", 1h + 2min + 3s + 4ms}};
  for (const auto& [text, value] : good) {
    auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // A sign may stand only at the front, so "1m-1s" fails. 9999999999h is about 3.6e22 nanoseconds,
  // far past a 64-bit count.
  for (const char* text : {"", "30", "1x", "s", ".s", "1.s5", "-", "9999999999h", "1m-1s"}) {
    EXPECT_FALSE(parseDuration(text).ok()) << text;
  }
  // From a minute up, smaller units are written even when zero, as in "1h0m0s". Below a second the
  // unit shrinks to fit: 1500ns becomes 1.5 microseconds.
  const std::pair<nanoseconds, const char*> formats[] = {
      {0s, "0s"}, {10s, "10s"}, {90s, "1m30s"}, {1h, "1h0m0s"}, {1500ms, "1.5s"}, {2ms, "2ms"},
      {1500ns, "1.5\xc2\xb5s"}, {7ns, "7ns"}, {-90s, "-1m30s"}};
  for (const auto& [value, text] : formats) EXPECT_EQ(formatDuration(value), text);
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(base::quote("1.1.1.1"), "\"1.1.1.1\"");
  EXPECT_EQ(base::quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(base::quote("\t\n\x01\x7f"), R"("\t\n\x01\x7f")");
  // The letter e with an acute accent stays as it is, while U+2028, a line separator, is escaped.
  EXPECT_EQ(base::quote("\xc3\xa9\xe2\x80\xa8"), "\"\xc3\xa9\\u2028\"");
  EXPECT_EQ(base::quote("\xff"), R"("\xff")");
}

// The flag set keeps pointers to the members of this struct, so an instance must stay where it was
// built.
struct Parsed {
  std::string text = "default";
  bool onOff = false;
  std::int64_t number = 5;
  nanoseconds duration = 10s;
  // Must be declared before flags: members are initialised in declaration order, and flags takes
  // this stream in its initialiser.
  std::ostringstream diagnostics;
  FlagSet flags{"test", diagnostics};
  Parsed() {
    flags.addText("text", &text, "a text");
    flags.addSwitch("on", &onOff, "a switch");
    flags.addInteger("number", &number, "a number");
    flags.addDuration("wait", &duration, "a duration");
  }
};

TEST(FlagSet, ValuesSwitchesAndTermination) {
  Parsed p;
  // A later value replaces an earlier one, and the split is at the first equals sign, so text ends
  // as "b=c". The first plain argument, "rest", ends parsing, which leaves the second --text
  // unread.
  ASSERT_TRUE(p.flags.parse({"-text", "a", "--text=b=c", "--on", "--on=false", "-number", "-3", "--wait=1m", "rest",
                             "--text", "ignored"}).ok());
  EXPECT_EQ(p.text, "b=c");
  EXPECT_FALSE(p.onOff);
  EXPECT_EQ(p.number, -3);
  EXPECT_EQ(p.duration, 60s);
  EXPECT_EQ(p.flags.remaining(), (std::vector<std::string>{"rest", "--text", "ignored"}));
  EXPECT_EQ(p.diagnostics.str(), "");

  Parsed q;
  ASSERT_TRUE(q.flags.parse({"--on", "true", "--", "-x"}).ok());
  EXPECT_TRUE(q.onOff);  // a switch never takes the next argument
  // Parsing already stopped at "true", so the "--" behind it is an ordinary argument and is kept.
  EXPECT_EQ(q.flags.remaining(), (std::vector<std::string>{"true", "--", "-x"}));

  Parsed r;
  ASSERT_TRUE(r.flags.parse({"--text", "--on", "--", "-x"}).ok());
  EXPECT_EQ(r.text, "--on");  // a value is taken even when it looks like an option
  // Here "--" itself ends parsing and is dropped.
  EXPECT_EQ(r.flags.remaining(), (std::vector<std::string>{"-x"}));
}

TEST(FlagSet, UsageListing) {
  Parsed p;
  EXPECT_FALSE(p.flags.parse({"--help"}).ok());
  // The listing is sorted by name, not by order of registration. The switch shows no default, and
  // a text default is quoted.
  EXPECT_EQ(p.diagnostics.str(),
            "Usage of test:\n"
            "  -number int\n    \ta number (default 5)\n"
            "  -on\n    \ta switch\n"
            "  -text string\n    \ta text (default \"default\")\n"
            "  -wait duration\n    \ta duration (default 10s)\n");
}

}  // namespace
}  // namespace halvirvpn::account
