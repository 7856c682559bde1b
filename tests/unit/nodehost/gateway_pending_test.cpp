// The gateway tells the engine how many outbound packets a read would return
// at once, so the engine can batch them although the device reads one at a time.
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

}  // namespace
}  // namespace halvirvpn::nodehost::testing
