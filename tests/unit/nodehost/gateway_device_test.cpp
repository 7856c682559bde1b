// The gateway device as the engine sees it: events, sizes, the inbound
// filter, the bounded outbound queue, and closing.
#include <sys/types.h>
#include <unistd.h>


#include "support/blocked_thread.h"
#include "gateway_fixture.h"
#include "unit/netstack/test_packets.h"

namespace halvirvpn::nodehost::testing {
namespace {

using netstack::testing::echoRequest;

// Hands the device a batch of one, with the packet starting `offset` bytes into the buffer. A
// failed write fails the test and returns 0, so a caller comparing the count fails too.
std::size_t writeOne(GatewayDevice& device, std::span<std::byte> buffer, std::size_t offset) {
  auto n = device.write(std::span(&buffer, 1), offset);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : 0;
}

base::Result<std::vector<std::byte>> readOne(GatewayDevice& device) {
  // Four spare bytes go before room for a full packet, 1284 in all. The read offset of 4 must
  // match them, and the returned copy leaves them out.
  std::vector<std::byte> buffer(4 + kNodeMtu);
  std::span<std::byte> buffers[] = {buffer};
  std::size_t size = 0;
  auto n = device.read(buffers, std::span(&size, 1), 4);
  if (!n.ok()) return n.error();
  EXPECT_EQ(*n, 1u);
  return std::vector<std::byte>(buffer.begin() + 4, buffer.begin() + 4 + std::ptrdiff_t(size));
}

// An echo request whose payload is its number, so replies can be told apart.
netstack::Packet numberedPing(std::uint32_t n) {
  std::array<std::byte, 4> payload;
  // Most significant byte first: 5000 is 0x1388 and becomes 00 00 13 88.
  for (int i = 0; i < 4; ++i) payload[std::size_t(i)] = std::byte(n >> (24 - 8 * i));
  return echoRequest(kClient, kGateway, payload);
}

std::uint32_t pingNumber(const std::vector<std::byte>& reply) {
  std::uint32_t n = 0;
  // The payload ends the reply, so its last four bytes give the number back without parsing any
  // header.
  for (std::size_t i = reply.size() - 4; i < reply.size(); ++i) n = n << 8 | std::to_integer<std::uint32_t>(reply[i]);
  return n;
}

TEST_F(GatewayTest, FreshDevicePostsUpOnlyAndReportsItsSizes) {
  // The first pop takes Up off the queue, so the second shows that nothing was posted behind it.
  EXPECT_EQ(device_->events().tryPop(), engine::DeviceEvent::Up);
  EXPECT_EQ(device_->events().tryPop(), std::nullopt);
  EXPECT_EQ(device_->batchSize(), GatewayDevice::kReadBatch);
  ASSERT_TRUE(device_->mtu().ok());
  EXPECT_EQ(*device_->mtu(), 1280);
}

TEST_F(GatewayTest, WriteCountsAndSkipsWhatIsNotIpv4) {
  auto ipv6 = numberedPing(1);
  // The top four bits of the first byte hold the IP version; the rest of the packet stays a valid
  // ping.
  ipv6[0] = std::byte(0x60);
  // One buffer is shorter than the offset, the other ends exactly at it and so holds no packet.
  std::vector<std::byte> empty, offsetOnly(4);
  auto ping = numberedPing(2);
  std::vector<std::byte> ipv6AfterOffset(4);
  ipv6AfterOffset.insert(ipv6AfterOffset.end(), ipv6.begin(), ipv6.end());
  std::vector<std::byte> pingAfterOffset(4);
  pingAfterOffset.insert(pingAfterOffset.end(), ping.begin(), ping.end());

  std::span<std::byte> skipped[] = {ipv6AfterOffset, empty, offsetOnly};
  auto n = device_->write(skipped, 4);
  ASSERT_TRUE(n.ok());
  // Skipped buffers still count as taken.
  EXPECT_EQ(*n, 3u);
  // Only the IPv4 packet after them gets an answer.
  EXPECT_EQ(writeOne(*device_, pingAfterOffset, 4), 1u);
  // Replies come out in order, so an answer to ping 1 would be read here first.
  auto reply = readOne(*device_);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(pingNumber(*reply), 2u);
}

TEST_F(GatewayTest, ReadWaitsUntilCloseThenEveryCallFails) {
  // Zero means the thread has not yet stored its id.
  std::atomic<pid_t> reader{0};
  base::Result<std::vector<std::byte>> result = std::vector<std::byte>();
  std::thread t([&] {
    reader = halvirvpn::testing::currentThreadId();
    result = readOne(*device_);
  });
  while (reader.load() == 0) std::this_thread::yield();
  // Without this wait, close() could run first and the read would merely find the device closed,
  // never having been woken.
  halvirvpn::testing::waitUntilBlocked(reader.load());
  EXPECT_TRUE(device_->close().ok());
  // `result` is a plain variable; joining makes it safe to read here.
  t.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), engine::kDeviceClosedMessage);

  // Closing again succeeds, while reads and writes fail.
  EXPECT_TRUE(device_->close().ok());
  auto ping = numberedPing(1);
  std::span<std::byte> buffer(ping);
  auto written = device_->write(std::span(&buffer, 1), 0);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), engine::kDeviceClosedMessage);
  EXPECT_FALSE(readOne(*device_).ok());
  EXPECT_TRUE(device_->events().closed());
}

TEST_F(GatewayTest, OutboundQueueHoldsTheFirst1024InOrder) {
  // Nothing reads meanwhile, so pings 0 to 1023 fill the queue and 1024 finds it full; its write
  // still reports success.
  for (std::uint32_t i = 0; i < GatewayDevice::kQueuePackets + 1; ++i) {
    auto ping = numberedPing(i);
    writeOne(*device_, ping, 0);
  }
  // A number outside 0 to 1024 cannot be mistaken for an earlier ping.
  auto late = numberedPing(5000);
  for (std::uint32_t i = 0; i < GatewayDevice::kQueuePackets; ++i) {
    auto reply = readOne(*device_);
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(pingNumber(*reply), i);
    if (i == 0) writeOne(*device_, late, 0);  // room for one again
  }
  // Had ping 1024 been kept, it would come out here, ahead of 5000.
  auto reply = readOne(*device_);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(pingNumber(*reply), 5000u);  // the 1025th was dropped
}

TEST_F(GatewayTest, SynToAnyPublicAddressReachesTheForwarder) {
  connectClient();
  const base::Ipv4Endpoint target{base::Ipv4Address(240, 0, 0, 9), 443};
  auto conn = dialThrough(target);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The policy is asked once, about the address the client dialled, not the gateway's own.
  auto asked = internet.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].isV4);
  EXPECT_EQ(asked[0].v4, target.address);
  EXPECT_EQ(internet.tcpDials.load(), 1);
}

}  // namespace
}  // namespace halvirvpn::nodehost::testing
