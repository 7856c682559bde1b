// How the live-flow slots of a protocol are shared between the node's clients.
#include <gtest/gtest.h>

#include <vector>

#include "nodehost/admission.h"

namespace halvirvpn::nodehost {
namespace {

TEST(AdmissionShare, AClientGetsASlotOnlyWhileMoreThanItHoldsAreFree) {
  const struct {
    std::size_t held, free;
    bool allowed;
  } cases[] = {
      {0, 1, true},     {0, 0, false},    {1, 2, true},     {1, 1, false},
      {127, 129, true}, {128, 128, false}, {5, 200, true},  {200, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mayTakeSlot(c.held, c.free), c.allowed) << c.held << " held, " << c.free << " free";
}

TEST(AdmissionShare, OneClientCannotShutOutAnother) {
  constexpr std::uint32_t kA = 1, kB = 2;
  AdmissionLimit limit(256);
  std::vector<AdmissionLimit::Slot> a, b;
  while (auto slot = limit.tryTake(kA)) a.push_back(std::move(*slot));
  EXPECT_EQ(a.size(), 128u) << "a lone client holds half";

  while (auto slot = limit.tryTake(kB)) b.push_back(std::move(*slot));
  EXPECT_EQ(b.size(), 64u) << "the second takes half of what is left";
  EXPECT_EQ(limit.inUse(), 192u);

  // Slots come back on every path, and with them the client's share.
  a.clear();
  EXPECT_EQ(limit.inUse(), 64u);
  EXPECT_TRUE(limit.tryTake(kA).has_value());
  b.clear();
  EXPECT_EQ(limit.inUse(), 0u);
}

}  // namespace
}  // namespace halvirvpn::nodehost
