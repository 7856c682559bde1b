/*
 * Checks how the account password and TOTP code are read from standard input, with descriptor 0
 * replaced for each case by a pipe or closed. The cases cover complete input, no input, and a wait
 * ended by cancelling the context.
 */
#include "account/credentials.h"

#ifdef __GLIBC__
#include <stdio_ext.h>
#endif

#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/standard_input.h"

namespace halvirvpn::account {
namespace {

using testing::StandardInput;

base::ContextPtr background() { return base::Context::background(); }

TEST(Credentials, ReadTheDescriptorWithoutAnyStdioBuffer) {
  {
    // The line ending, here CR LF, is dropped, while the space inside the password is kept.
    StandardInput input(std::string("pass word\r\n"));
    auto password = readAccountPassword(background());
    ASSERT_TRUE(password.ok()) << password.error().message();
    EXPECT_EQ(password->text, "pass word");
  }
  {
    StandardInput input(std::string("pass word\n123456\n"));
    auto credentials = readAccountLoginCredentials(background(), true);
    ASSERT_TRUE(credentials.ok()) << credentials.error().message();
    EXPECT_EQ(credentials->password, "pass word");
    EXPECT_EQ(credentials->totp, "123456");
  }
#ifdef __GLIBC__
  // A stdio buffer would hold a copy of the password that nobody wipes.
  EXPECT_EQ(__fbufsize(stdin), 0u);
#endif
}

TEST(Credentials, ClosedStandardInputIsNoInput) {
  StandardInput closed(std::nullopt);
  EXPECT_EQ(readAccountPassword(background()).error().message(), "provide the password on standard input");
  EXPECT_EQ(readAccountLoginCredentials(background(), false).error().message(), "provide the password on standard input");
  EXPECT_EQ(readAccountLoginCredentials(background(), true).error().message(), "provide the password and TOTP code on standard input");
}

TEST(Credentials, AnInterruptEndsTheWaitForInput) {
  StandardInput input;  // held open: no end of input comes
  auto ctx = base::Context::withCancel(background());
  std::thread interrupt([&] { ctx->cancel(); });
  const auto password = readAccountPassword(ctx);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  interrupt.join();
  ASSERT_FALSE(password.ok());
  EXPECT_EQ(password.error().message(), "interrupted while reading standard input");
}

}  // namespace
}  // namespace halvirvpn::account
