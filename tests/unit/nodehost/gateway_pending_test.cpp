// The gateway tells the engine how many outbound packets a read would return
// at once, and a read with room for several returns every one that waits.
#include <algorithm>
#include <vector>

#include "gateway_fixture.h"
#include "unit/netstack/test_packets.h"

namespace halvirvpn::nodehost::testing {
namespace {

TEST_F(GatewayTest, PendingPacketsCountsWhatReadReturnsWithoutWaiting) {
  EXPECT_EQ(device_->pendingPackets(), 0u);
  constexpr std::size_t kPings = 3;
  for (std::size_t i = 0; i < kPings; ++i) {
    auto ping = netstack::testing::echoRequest(kClient, kGateway, {});
    std::span<std::byte> buffers[] = {ping};
    ASSERT_TRUE(device_->write(buffers, 0).ok());  // answered on this thread
  }
  std::vector<std::byte> buffer(kNodeMtu);
  std::span<std::byte> buffers[] = {buffer};
  std::size_t size = 0;
  for (std::size_t waiting = kPings; waiting > 0; --waiting) {
    ASSERT_EQ(device_->pendingPackets(), waiting);
    ASSERT_TRUE(device_->read(buffers, std::span(&size, 1), 0).ok());
  }
  EXPECT_EQ(device_->pendingPackets(), 0u);
}

TEST_F(GatewayTest, ReadReturnsEveryWaitingPacketAtOnceInOrder) {
  constexpr std::size_t kPings = 3;
  std::vector<std::vector<std::byte>> pings;
  for (std::size_t i = 0; i < kPings; ++i) {
    std::vector<std::byte> payload(i + 1, std::byte(i));
    pings.push_back(netstack::testing::echoRequest(kClient, kGateway, payload));
    std::span<std::byte> buffers[] = {pings.back()};
    ASSERT_TRUE(device_->write(buffers, 0).ok());
  }
  constexpr std::size_t kOffset = 16;  // room the engine keeps for its header
  std::vector<std::vector<std::byte>> room(kPings + 1, std::vector<std::byte>(kOffset + kNodeMtu));
  std::vector<std::span<std::byte>> buffers(room.begin(), room.end());
  std::vector<std::size_t> sizes(buffers.size());
  auto n = device_->read(buffers, sizes, kOffset);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, kPings);
  for (std::size_t i = 0; i < kPings; ++i) {
    // An echo reply is as long as its request, and carries its payload.
    ASSERT_EQ(sizes[i], pings[i].size());
    EXPECT_TRUE(std::equal(pings[i].end() - std::ptrdiff_t(i + 1), pings[i].end(),
                           room[i].begin() + std::ptrdiff_t(kOffset + sizes[i] - i - 1)));
  }
  EXPECT_EQ(device_->pendingPackets(), 0u);
}

}  // namespace
}  // namespace halvirvpn::nodehost::testing
