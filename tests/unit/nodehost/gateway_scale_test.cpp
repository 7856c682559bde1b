// A lone client at its share of the node's limits: 128 live streams and 128
// live UDP flows. Prints the threads and resident memory they take, and
// checks that the relay carries them all on its fixed few threads and that
// every thread is gone once the device closes.
#include <iostream>

#include "gateway_fixture.h"
#include "support/process_stats.h"
#include "unit/netstack/test_packets.h"

namespace halvirvpn::nodehost::testing {
namespace {

using halvirvpn::testing::residentKib;
using halvirvpn::testing::threadCount;


TEST_F(GatewayTest, FullLoadThreadsAndMemory) {
  connectClient();
  const ForwardingSettings limits;
  const std::size_t streamShare = limits.tcpFlows / 2, flowShare = limits.udpFlows / 2;
  const std::size_t threadsBefore = threadCount();
  const std::size_t residentBefore = residentKib();

  std::vector<std::unique_ptr<base::StreamConnection>> streams;
  std::vector<std::unique_ptr<base::DatagramConnection>> flows;
  std::array<std::byte, 64> buffer;
  for (std::size_t i = 0; i < streamShare; ++i) {
    auto conn = dialThrough({base::Ipv4Address(std::uint32_t(0xf0000100 + i)), 443});
    ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().message();
    ASSERT_TRUE((*conn)->write(netstack::testing::bytesOf("hello")).ok());
    ASSERT_TRUE((*conn)->read(buffer).ok());
    streams.push_back(std::move(*conn));
  }
  for (std::size_t i = 0; i < flowShare; ++i) {
    auto flow = client.dialUdp({base::Ipv4Address(std::uint32_t(0xf0000200 + i)), 5000});
    ASSERT_TRUE(flow.ok());
    ASSERT_TRUE((*flow)->write(netstack::testing::bytesOf("query")).ok());
    ASSERT_TRUE((*flow)->read(buffer).ok());
    flows.push_back(std::move(*flow));
  }
  const auto& forwarder = device_->forwarder();
  EXPECT_EQ(forwarder.tcpFlows(), streamShare);
  EXPECT_EQ(forwarder.udpFlows(), flowShare);
  const std::size_t workers = forwarder.threadCount();
  EXPECT_EQ(forwarder.relay().threadCount(), 3u);
  std::cout << "live: " << forwarder.tcpFlows() << " streams, " << forwarder.udpFlows() << " UDP flows; "
            << "forwarder threads " << workers << "; process threads " << threadsBefore << " -> " << threadCount()
            << "; resident " << residentBefore << " KiB -> " << residentKib() << " KiB\n";

  ASSERT_TRUE(device_->close().ok());
  EXPECT_EQ(forwarder.threadCount(), 0u);
  EXPECT_EQ(forwarder.tcpFlows(), 0u);
  EXPECT_EQ(forwarder.udpFlows(), 0u);
}

}  // namespace
}  // namespace halvirvpn::nodehost::testing
