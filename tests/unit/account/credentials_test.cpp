#include "account/credentials.h"

#include <stdio_ext.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "support/standard_input.h"

namespace halvirvpn::account {
namespace {

using testing::StandardInput;

TEST(Credentials, ReadTheDescriptorWithoutAnyStdioBuffer) {
  {
    StandardInput input(std::string("pass word\r\n"));
    auto password = readAccountPassword();
    ASSERT_TRUE(password.ok()) << password.error().message();
    EXPECT_EQ(password->text, "pass word");
  }
  {
    StandardInput input(std::string("pass word\n123456\n"));
    auto credentials = readAccountLoginCredentials(true);
    ASSERT_TRUE(credentials.ok()) << credentials.error().message();
    EXPECT_EQ(credentials->password, "pass word");
    EXPECT_EQ(credentials->totp, "123456");
  }
  // A stdio buffer would hold a copy of the password that nobody wipes.
  EXPECT_EQ(__fbufsize(stdin), 0u);
}

TEST(Credentials, ClosedStandardInputIsNoInput) {
  StandardInput closed(std::nullopt);
  EXPECT_EQ(readAccountPassword().error().message(), "provide the password on standard input");
  EXPECT_EQ(readAccountLoginCredentials(false).error().message(), "provide the password on standard input");
  EXPECT_EQ(readAccountLoginCredentials(true).error().message(), "provide the password and TOTP code on standard input");
}

}  // namespace
}  // namespace halvirvpn::account
