#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/standard_input.h"

namespace halvirvpn::platform {
namespace {

using namespace std::chrono_literals;

TEST(InterruptGuard, FirstSignalCancelsLaterOnesAbsorbed) {
  auto ctx = base::Context::withCancel(base::Context::background());
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);  // ignored, when started in the background
  {
    InterruptGuard guard(ctx);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(ctx->waitFor(30s));
    EXPECT_TRUE(ctx->canceled());
    // A second interrupt, and a SIGTERM, do not end the process.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
  }
  // The guard restored the previous disposition.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}

TEST(InterruptGuard, SigtermCancelsToo) {
  auto ctx = base::Context::withCancel(base::Context::background());
  InterruptGuard guard(ctx);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(ctx->waitFor(30s));
}

// In a child process, as the call is for the whole process and for good.
TEST(DisableCoreDumps, NoCoreFileAndNoDumpableMemory) {
  EXPECT_EXIT(
      {
        const bool off = disableCoreDumps().ok();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        std::_Exit(off && core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReadStandardInput, ReadsToTheEndOrAFullBuffer) {
  testing::StandardInput input(std::string("0123456789"));
  std::array<std::byte, 8> buffer{};
  const auto ctx = base::Context::background();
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
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "unit_platform");
}

}  // namespace
}  // namespace halvirvpn::platform
