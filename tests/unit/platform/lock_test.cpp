#include "platform/lock.h"

#include <gtest/gtest.h>

#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

TEST(FileLock, SecondHandleRefusedUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir / ".update.lock";
  auto first = lockFileExclusive(path, 0600);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Another handle, even in this process, fails at once rather than waiting.
  auto second = lockFileExclusive(path, 0600);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("lock " + path + ": ", 0), 0u) << second.error().message();

  { FileLock released = std::move(*first); }
  EXPECT_TRUE(lockFileExclusive(path, 0600).ok());
}

}  // namespace
}  // namespace halvirvpn::platform
