// The console interrupt and core dumps as POSIX has them: signals and resource limits.
#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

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

}  // namespace
}  // namespace halvirvpn::platform
