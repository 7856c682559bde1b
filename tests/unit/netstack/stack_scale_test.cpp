// Many concurrent connections between two stacks, and nothing left behind
// (endpoints, threads) once they and the stacks are closed.
#include <gtest/gtest.h>

#include "support/process_stats.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "handshake_workers.h"
#include "netstack/stack.h"
#include "test_packets.h"
#include "test_wire.h"

namespace halvirvpn::netstack {
namespace {

using halvirvpn::testing::residentKib;
using halvirvpn::testing::threadCount;

using testing::bytesOf;

constexpr std::size_t kConnections = 512;
constexpr std::size_t kAttemptsInFlight = 256;
constexpr base::Ipv4Address kClient(10, 1, 0, 2);
// Far below what 1024 endpoints would take if each held its full 1 MiB
// receive and send buffers: buffers grow with what they hold.
constexpr std::size_t kMemoryBoundKib = 256 * 1024;


std::shared_ptr<LinkEndpoint> addLink(Stack& stack, std::optional<base::Ipv4Address> address) {
  auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, 1500);
  EXPECT_TRUE(stack.createNic(1, link).ok());
  if (address) {
    EXPECT_TRUE(stack.addAddress(1, *address, 32).ok());
  } else {
    EXPECT_TRUE(stack.setPromiscuous(1, true).ok());
    EXPECT_TRUE(stack.setSpoofing(1, true).ok());
  }
  stack.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});
  return link;
}

TEST(StackScale, FiveHundredTwelveConnectionsThenNothingLeft) {
  const std::size_t threadsBefore = threadCount();
  const std::size_t residentBefore = residentKib();
  {
    Stack client, server;
    auto clientLink = addLink(client, kClient);
    auto serverLink = addLink(server, std::nullopt);
    std::mutex mu;
    std::condition_variable acceptedMore;
    std::vector<std::unique_ptr<base::StreamConnection>> accepted;
    tcp::testing::HandshakeWorkers handshakes(kAttemptsInFlight);
    server.setTcpForwarder(0, kAttemptsInFlight,
                           handshakes.handler([&](std::unique_ptr<tcp::ForwarderRequest> request) {
                             auto conn = request->createEndpoint();
                             ASSERT_TRUE(conn.ok());
                             std::lock_guard lock(mu);
                             accepted.push_back(std::move(*conn));
                             acceptedMore.notify_all();
                           }));
    testing::Wire wire(clientLink, serverLink);

    // Every connection to a destination of its own, all open at once.
    std::vector<std::unique_ptr<base::StreamConnection>> dialed;
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(60));
    for (std::size_t i = 0; i < kConnections; ++i) {
      base::Ipv4Endpoint target{base::Ipv4Address(std::uint32_t(0xf0000000 | i)), std::uint16_t(1000 + i)};
      auto conn = client.dialTcp(ctx, target);
      ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().message();
      dialed.push_back(std::move(*conn));
    }
    // A worker returns the stream after the handshake completes: wait for the last ones.
    std::unique_lock lock(mu);
    acceptedMore.wait_for(lock, std::chrono::seconds(30), [&] { return accepted.size() == kConnections; });
    ASSERT_EQ(accepted.size(), kConnections);
    // Keyed by both ends: the client may use one port towards several destinations.
    std::map<std::pair<base::Ipv4Endpoint, base::Ipv4Endpoint>, base::StreamConnection*> byFlow;
    for (auto& conn : accepted) byFlow[{conn->remoteEndpoint(), conn->localEndpoint()}] = conn.get();
    ASSERT_EQ(byFlow.size(), kConnections);

    // Each carries its own bytes to the right peer, both ways.
    std::array<std::byte, 64> buffer;
    for (auto& conn : dialed) {
      auto tag = bytesOf(conn->remoteEndpoint().toString());
      ASSERT_TRUE(conn->write(tag).ok());
      auto* peer = byFlow.at({conn->localEndpoint(), conn->remoteEndpoint()});
      auto n = peer->read(buffer);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n)), tag);
      ASSERT_TRUE(peer->write(tag).ok());
      ASSERT_TRUE(conn->read(buffer).ok());
    }

    EXPECT_LT(residentKib() - residentBefore, kMemoryBoundKib);

    for (auto& conn : dialed) conn->close();
    for (auto& conn : accepted) conn->close();
    client.close();
    server.close();
    handshakes.stop();
    EXPECT_EQ(client.endpointCount(), 0u);
    EXPECT_EQ(server.endpointCount(), 0u);
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace halvirvpn::netstack
