/*
 * Tests a tunnel from both of its ends: the packet device that an engine reads and writes, and the
 * dialer that opens connections through it. The first two tests call the device directly. The
 * third puts a DevicePump between the device and a PeerStack, so a dial travels through the
 * device, the pump and the peer's link, and the answers come back the same way. On Linux, a read
 * that a close must wake runs in a BlockingCall, and the close waits until that read is blocked.
 */
#include "netstack/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/queue.h"
#include "test_packets.h"
#include "test_peer.h"
#ifdef __linux__
#include "support/blocked_thread.h"
#endif

namespace halvirvpn::netstack {
namespace {

using testing::bytesOf;

constexpr base::Ipv4Address kLocal(10, 64, 0, 2);
constexpr base::Ipv4Address kDns(240, 0, 0, 53);
constexpr int kMtu = 1280;

// Carries packets between a tunnel device and a peer stack, in the way the
// WireGuard engine would: one thread reads the device, another writes to it.
class DevicePump {
 public:
  DevicePump(std::shared_ptr<engine::PacketDevice> device, std::shared_ptr<LinkEndpoint> peer)
      : device_(std::move(device)), peer_(std::move(peer)) {
    // The callback only moves a packet to the queue, so the device is written on the writer thread
    // and not inside the peer's send. A full queue drops the packet.
    handle_ = peer_->addNotify([this] {
      if (auto p = peer_->take()) toDevice_.tryPush(*p);
    });
    reader_ = std::thread([this] {
      std::vector<std::byte> buffer(kMtu + 16);
      std::array<std::span<std::byte>, 1> buffers{buffer};
      // Packets are read at offset 16, behind headroom, and sizes[0] counts only the packet: a
      // 60-byte packet fills bytes 16 to 75 and just those are injected.
      std::array<std::size_t, 1> sizes{};
      while (device_->read(buffers, sizes, 16).ok()) peer_->inject(std::span(buffer).subspan(16, sizes[0]));
    });
    writer_ = std::thread([this] {
      while (auto p = toDevice_.pop()) {
        std::array<std::span<std::byte>, 1> buffers{*p};
        if (!device_->write(buffers, 0).ok()) return;
      }
    });
  }
  // The order matters: first no callback may push any more, then closing the queue ends the
  // writer's pop and closing the device fails the reader's read. Only then can both joins return.
  ~DevicePump() {
    peer_->removeNotify(handle_);
    toDevice_.close();
    (void)device_->close();
    reader_.join();
    writer_.join();
  }

 private:
  std::shared_ptr<engine::PacketDevice> device_;
  std::shared_ptr<LinkEndpoint> peer_;
  base::BoundedQueue<Packet> toDevice_{1024};
  LinkEndpoint::NotifyHandle handle_ = 0;
  std::thread reader_, writer_;
};

// The limit turns a dial that gets no answer into a failed test instead of a hang.
base::ContextPtr withTimeout() {
  return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
}

TEST(Tunnel, DeviceShapeUpEventAndClose) {
  auto tunnel = createTunnel(kLocal, kDns, kMtu);
  ASSERT_TRUE(tunnel.ok());
  auto& device = *tunnel->device;
  EXPECT_EQ(*device.mtu(), kMtu);
  EXPECT_EQ(device.batchSize(), 1u);
  EXPECT_EQ(device.events().tryPop(), engine::DeviceEvent::Up);
  EXPECT_FALSE(device.events().tryPop());

  // Empty, offset-only and IPv6 buffers are consumed without effect.
  std::vector<std::byte> empty, offsetOnly(4), ipv6(40, std::byte(0x60));
  // With offset 4 the first buffer is shorter than the offset, the second has nothing after it,
  // and the third leaves 36 bytes whose first nibble says version 6.
  std::array<std::span<std::byte>, 3> buffers{empty, offsetOnly, ipv6};
  EXPECT_EQ(*device.write(buffers, 4), 3u);

#ifdef __linux__  // sees the blocked thread in /proc
  halvirvpn::testing::BlockingCall<bool> reader([&] {
    std::vector<std::byte> buffer(kMtu);
    std::array<std::span<std::byte>, 1> bufs{buffer};
    std::array<std::size_t, 1> sizes{};
    auto r = device.read(bufs, sizes, 0);
    return !r.ok() && r.error().message() == engine::kDeviceClosedMessage;
  });
  reader.waitUntilBlocked();
  EXPECT_TRUE(device.close().ok());
  EXPECT_TRUE(reader.get());
#endif
  EXPECT_TRUE(device.close().ok());
  auto late = device.write(buffers, 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), engine::kDeviceClosedMessage);
  EXPECT_FALSE(tunnel->dialer->dial(withTimeout(), "tcp", "240.0.0.7", 80).ok());
}

// The engine gathers a socket batch from a device that reads one packet at a
// time only if the device says how many more are waiting.
TEST(Tunnel, DeviceCountsThePacketsWaitingForTheEngine) {
  auto tunnel = createTunnel(kLocal, kDns, kMtu);
  ASSERT_TRUE(tunnel.ok());
  auto& device = *tunnel->device;
  EXPECT_EQ(device.pendingPackets(), 0u);
  const auto payload = bytesOf("ping");
  std::vector<Packet> requests;
  // Each echo request is addressed to the tunnel itself, so its stack queues one reply for the
  // device to hand out.
  for (int i = 0; i < 3; ++i) requests.push_back(testing::echoRequest(kDns, kLocal, payload));
  std::vector<std::span<std::byte>> buffers(requests.begin(), requests.end());
  ASSERT_EQ(*device.write(buffers, 0), 3u);

  std::vector<std::byte> buffer(kMtu);
  std::array<std::span<std::byte>, 1> reads{buffer};
  std::array<std::size_t, 1> sizes{};
  for (std::size_t waiting = 3; waiting > 0; --waiting) {
    EXPECT_EQ(device.pendingPackets(), waiting);
    ASSERT_EQ(*device.read(reads, sizes, 0), 1u);
  }
  EXPECT_EQ(device.pendingPackets(), 0u);
}

TEST(Tunnel, DialsNamesAndLiteralsThroughTheTunnelAndCloseEndsConnections) {
  auto tunnel = createTunnel(kLocal, kDns, kMtu);
  ASSERT_TRUE(tunnel.ok());
  testing::PeerStack internet;
  // Declared after the peer, so the pump is destroyed first and its threads end before the peer
  // stack closes.
  DevicePump pump(tunnel->device, internet.link);

  for (std::string host : {"known.test", "240.0.0.7"}) {
    auto conn = tunnel->dialer->dial(withTimeout(), "tcp", host, 443);
    ASSERT_TRUE(conn.ok()) << host << ": " << conn.error().message();
    EXPECT_EQ((*conn)->remoteEndpoint(), (base::Ipv4Endpoint{testing::PeerStack::kKnownAddress, 443}));
    EXPECT_EQ((*conn)->localEndpoint().address, kLocal);
    ASSERT_TRUE((*conn)->write(bytesOf("hello")).ok());
    std::array<std::byte, 16> buffer;
    auto n = (*conn)->read(buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 5u);
  }
  // Two dials but one query: the literal address needs no lookup.
  EXPECT_EQ(internet.dnsQueries(), 1);

  auto missing = tunnel->dialer->dial(withTimeout(), "tcp", "missing.test", 443);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "lookup missing.test: no such host");
  EXPECT_FALSE(tunnel->dialer->dial(withTimeout(), "udp", "240.0.0.7", 53).ok());

  // Closing the device ends an open connection: its blocked read fails.
  auto conn = tunnel->dialer->dial(withTimeout(), "tcp4", "240.0.0.7", 80);
  ASSERT_TRUE(conn.ok());
#ifdef __linux__  // sees the blocked thread in /proc
  halvirvpn::testing::BlockingCall<bool> read([&] {
    std::array<std::byte, 16> buffer;
    return (*conn)->read(buffer).ok();
  });
  // Nothing was written on this connection, so the echoing peer sends nothing and the read has to
  // block.
  read.waitUntilBlocked();
  (void)tunnel->device->close();
  EXPECT_FALSE(read.get());
#endif
}

}  // namespace
}  // namespace halvirvpn::netstack
