#include "platform/thread.h"

#include <atomic>

#include <gtest/gtest.h>

namespace halvirvpn::platform {
namespace {

// Uses `bytes` of the stack, a page at a time from the top.
std::size_t useStack(std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  volatile unsigned char frame[kPage];
  frame[0] = 1;
  if (bytes <= kPage) return frame[0];
  return frame[0] + useStack(bytes - kPage);
}

TEST(Thread, StackOfTheRequestedSize) {
  // Larger than any system's default stack for a thread, which the use
  // below would overrun.
  constexpr std::size_t kStack = 32 << 20;
  std::atomic<std::size_t> pages{0};
  auto thread = Thread::start(kStack, [&] { pages = useStack(kStack / 2); });
  ASSERT_TRUE(thread.ok()) << thread.error().message();
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(pages.load(), kStack / 2 / 4096);
}

TEST(Thread, JoinedWhenItGoes) {
  std::atomic<bool> ran{false};
  { auto thread = Thread::start(0, [&] { ran = true; }); }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace halvirvpn::platform
