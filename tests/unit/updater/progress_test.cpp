/*
 * Checks the text of the download progress and the way ProgressLine draws it on a terminal stream,
 * where its destructor ends the line.
 */
#include "updater/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace halvirvpn::updater {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressTest, FormatsBytesTotalAndMeanRate) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::chrono::nanoseconds elapsed;
    const char* expected;
  };
  // No elapsed time gives "-" instead of a division by zero, and an unknown total gives "?".
  // Otherwise the rate is received over elapsed: 12.5 MiB in 4 s is 3.125, shown as 3.1 MiB/s.
  for (const Case& c : {
           Case{0, 90 * kMiB, seconds(0), "0 B / 90.0 MiB  -"},
           Case{1023, 4096, seconds(1), "1023 B / 4.0 KiB  1023 B/s"},
           Case{12 * kMiB + kMiB / 2, 90 * kMiB, seconds(4), "12.5 MiB / 90.0 MiB  3.1 MiB/s"},
           Case{3 * kMiB, std::nullopt, milliseconds(500), "3.0 MiB / ?  6.0 MiB/s"},
           Case{3 * 1024 * kMiB, 3 * 1024 * kMiB, seconds(2), "3.0 GiB / 3.0 GiB  1.5 GiB/s"},
       }) {
    EXPECT_EQ(formatProgress(c.received, c.total, c.elapsed), c.expected);
  }
}

TEST(ProgressTest, LineIsRedrawnInPlaceAndEndsOnce) {
  std::ostringstream terminal;
  {
    ProgressLine line(terminal);
    line.update(0, 2048);
    line.update(2048, 2048);  // the total is always drawn
  }
  // Read after the scope has closed, since the line feed comes from the destructor.
  const std::string shown = terminal.str();
  // These 15 characters stop before the rate, which depends on the clock.
  EXPECT_EQ(shown.substr(0, 15), "\r0 B / 2.0 KiB ");
  EXPECT_NE(shown.find("\r2.0 KiB / 2.0 KiB  "), std::string::npos);
  EXPECT_EQ(shown.back(), '\n');
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);
}

TEST(ProgressTest, NothingDrawnWritesNothing) {
  std::ostringstream terminal;
  { ProgressLine line(terminal); }
  EXPECT_EQ(terminal.str(), "");
}

}  // namespace
}  // namespace halvirvpn::updater
