#include "platform/host_addresses.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace halvirvpn::platform {
namespace {

// What holds on every host: loopback is there, and the list is a sorted set
// read anew each time (on a quiet host, twice the same).
TEST(HostIpv4Addresses, ListsLoopbackOnceSortedOnEveryCall) {
  const auto first = hostIpv4Addresses();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::ranges::binary_search(*first, base::Ipv4Address(127, 0, 0, 1)))
      << ::testing::PrintToString(*first);
  EXPECT_TRUE(std::ranges::adjacent_find(*first, std::ranges::greater_equal()) == first->end())
      << "not sorted or not distinct";

  const auto second = hostIpv4Addresses();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
}

}  // namespace
}  // namespace halvirvpn::platform
