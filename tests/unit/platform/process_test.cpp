#include "platform/process.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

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
