#include "platform/memory.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvirvpn::platform {
namespace {

// Blocks on both sides of the tuned mapping threshold, from several threads;
// every other one is freed before the release, which hands back the free
// pages between the kept ones and must leave those intact.
TEST(Memory, ReleaseKeepsBlocksInUseIntact) {
  tuneAllocatorForLongRun();
  const std::vector<std::size_t> sizes = {100, 8 * 1024, 64 * 1024 - 1, 64 * 1024, 1024 * 1024};
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;
  std::vector<std::vector<std::vector<std::byte>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sizes, &mine = kept[t], t] {
      std::vector<std::vector<std::byte>> freed;
      for (int round = 0; round < kRounds; ++round) {
        for (const std::size_t size : sizes) {
          mine.emplace_back(size, std::byte(t + 1));
          freed.emplace_back(size, std::byte{0});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  releaseFreeMemory();
  releaseFreeMemory();

  for (int t = 0; t < kThreads; ++t) {
    for (const std::vector<std::byte>& block : kept[t]) {
      ASSERT_EQ(std::count(block.begin(), block.end(), std::byte(t + 1)), std::ptrdiff_t(block.size()));
    }
  }
}

}  // namespace
}  // namespace halvirvpn::platform
