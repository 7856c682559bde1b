/*
 * Checks reading standard input into a caller's buffer, where a count, an end of input and an
 * error must stay distinct, and looking up the host name and the program's path. A helper supplies
 * the input for each read.
 */
#include "platform/process.h"

#include <array>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/standard_input.h"

namespace halvirvpn::platform {
namespace {

TEST(ReadStandardInput, ReadsToTheEndOrAFullBuffer) {
  testing::StandardInput input(std::string("0123456789"));
  std::array<std::byte, 8> buffer{};
  const auto ctx = base::Context::background();
  // Ten bytes through a buffer of eight: 8, then the remaining 2, then 0 for the end.
  EXPECT_EQ(*readStandardInput(ctx, buffer), 8u);
  EXPECT_EQ(*readStandardInput(ctx, buffer), 2u);
  EXPECT_EQ(*readStandardInput(ctx, buffer), 0u);

  testing::StandardInput closed(std::nullopt);
  EXPECT_TRUE(readStandardInput(ctx, buffer).error().notFound());
}

TEST(ReadStandardInput, EndsAtOnceWhenTheContextEnds) {
  testing::StandardInput input;
  input.write("abc");  // and more could come: the write end stays open
  std::array<std::byte, 8> buffer{};

  auto interrupted = base::Context::withCancel(base::Context::background());
  // The cancel may land before or during the read; either way the error wins over the three bytes
  // already written.
  std::thread interrupt([&] { interrupted->cancel(); });
  const auto got = readStandardInput(interrupted, buffer);
  interrupt.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "interrupted");

  const auto expired = base::Context::withDeadline(base::Context::background(), base::Clock::now());
  EXPECT_EQ(readStandardInput(expired, buffer).error().message(), "deadline exceeded");
}

TEST(Process, HostNameAndExecutable) {
  auto host = hostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  // Tied to the name of the test binary; stem() drops an extension such as .exe.
  EXPECT_EQ(std::filesystem::path(*exe).stem(), "unit_platform");
}

}  // namespace
}  // namespace halvirvpn::platform
