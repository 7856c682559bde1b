#include "platform/thread.h"

#include <atomic>

#include <gtest/gtest.h>

namespace halvirvpn::platform {
namespace {

constexpr std::size_t kPage = 4096;

// Uses `bytes` of the stack, a page at a time from the top; returns the pages.
std::size_t useStack(std::size_t bytes) {
  volatile unsigned char frame[kPage];
  frame[0] = 1;
  const std::size_t deeper = bytes <= kPage ? 0 : useStack(bytes - kPage);
  frame[kPage - 1] = 1;  // touched after the call, so each frame stays on the stack
  return deeper + frame[kPage - 1];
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
  EXPECT_EQ(pages.load(), kStack / 2 / kPage);
}

TEST(Thread, JoinedWhenItGoes) {
  std::atomic<bool> ran{false};
  { auto thread = Thread::start(0, [&] { ran = true; }); }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace halvirvpn::platform
