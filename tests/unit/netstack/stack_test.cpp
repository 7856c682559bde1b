/*
 * Drives a Stack from outside through a LinkEndpoint: a test injects raw IPv4 packets as a peer
 * would send them, then takes what the stack queued in answer and parses it. Forwarder handlers
 * run and replies are queued before inject returns, so the checks can follow at once. The fixture
 * builds a new link and stack for each test. Blocking reads run on a second thread, and those
 * parts need Linux to see that the thread has really blocked. The queue tests use a LinkEndpoint
 * of their own with no stack behind it.
 */
#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "netstack/inbound_batch.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/udp.h"
#include "test_packets.h"
#ifdef __linux__
#include "support/blocked_thread.h"
#endif

namespace halvirvpn::netstack {
namespace {

using testing::bytesOf;

constexpr base::Ipv4Address kGateway(10, 9, 0, 1);
constexpr base::Ipv4Address kClient(10, 9, 0, 2);
constexpr base::Ipv4Endpoint kClientEnd{kClient, 40000};
// Not an address of the NIC: receiving for it takes promiscuous mode, and sending from it takes
// spoofing.
constexpr base::Ipv4Endpoint kPublicEnd{base::Ipv4Address(240, 0, 0, 5), 53};
constexpr std::size_t kMtu = 1280;

// A stack with NIC 1 holding kGateway/32 and the default route, the way the
// tunnel and the gateway build it.
class StackTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so tests can rely on the NIC,
  // address and route being in place.
  void SetUp() override {
    notifyHandle_ = link_->addNotify([this] { ++notifications_; });
    ASSERT_TRUE(stack_.createNic(1, link_).ok());
    ASSERT_TRUE(stack_.addAddress(1, kGateway, 32).ok());
    stack_.setRouteTable({{*base::Ipv4Prefix::parse("0.0.0.0/0"), 1}});
  }

  // Promiscuous mode accepts packets to foreign destinations, spoofing lets replies leave with
  // foreign sources; a forwarder that answers as the destination needs both.
  void enablePromiscuousGateway() {
    ASSERT_TRUE(stack_.setPromiscuous(1, true).ok());
    ASSERT_TRUE(stack_.setSpoofing(1, true).ok());
  }

  // Every packet that left through the link, in order.
  std::vector<Packet> sent() {
    // Taking empties the queue, so a second call returns just what was sent since the first.
    std::vector<Packet> packets;
    while (auto p = link_->take()) packets.push_back(std::move(*p));
    return packets;
  }

  // Shared with the stack, so the test keeps its end of the wire even after the NIC is removed.
  std::shared_ptr<LinkEndpoint> link_ = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, kMtu);
  Stack stack_;
  LinkEndpoint::NotifyHandle notifyHandle_ = 0;
  std::atomic<int> notifications_{0};
};

TEST_F(StackTest, AnswersEchoOnlyForItsOwnAddress) {
  enablePromiscuousGateway();
  auto payload = bytesOf("ping payload");
  link_->inject(testing::echoRequest(kClient, kGateway, payload));
  link_->inject(testing::echoRequest(kClient, base::Ipv4Address(240, 0, 0, 9), payload));

  auto packets = sent();
  ASSERT_EQ(packets.size(), 1u);
  auto ip = wire::Ipv4View::parse(packets[0]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source(), kGateway);
  EXPECT_EQ(ip->destination(), kClient);
  auto icmp = wire::IcmpView::parse(ip->payload());
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->type(), wire::kIcmpEchoReply);
  EXPECT_EQ(std::vector<std::byte>(icmp->payload().begin(), icmp->payload().end()), payload);
  EXPECT_EQ(icmp->rest()[1], std::byte(0x34));
  // One notification for one queued reply: the ping to the foreign address woke nobody.
  EXPECT_EQ(notifications_, 1);
}

TEST_F(StackTest, UdpForwarderOpensFlowWithFirstDatagramAndRepliesFromTheDestination) {
  enablePromiscuousGateway();
  std::unique_ptr<base::DatagramConnection> flow;
  int requests = 0;
  // Seen from the stack, `local` is the destination the client wrote to and `remote` is the
  // client. The ASSERT leaves just this lambda, which is why `flow` is checked again after the
  // injections.
  stack_.setUdpForwarder([&](UdpForwarderRequest& request) {
    ++requests;
    EXPECT_EQ(request.id().local, kPublicEnd);
    EXPECT_EQ(request.id().remote, kClientEnd);
    auto endpoint = request.createEndpoint();
    ASSERT_TRUE(endpoint.ok());
    flow = std::move(*endpoint);
  });

  link_->inject(testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("first")));
  link_->inject(testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("second")));
  ASSERT_TRUE(flow);
  EXPECT_EQ(requests, 1);  // later datagrams of the flow reach its endpoint

  std::array<std::byte, 64> buffer;
  // Each read returns one datagram, so the two stay separate although both were waiting. The first
  // is there too, even though it arrived before the endpoint existed.
  for (std::string_view expected : {"first", "second"}) {
    auto n = flow->read(buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n), expected);
  }

  ASSERT_TRUE(flow->write(bytesOf("answer")).ok());
  auto packets = sent();
  ASSERT_EQ(packets.size(), 1u);
  auto ip = wire::Ipv4View::parse(packets[0]);
  ASSERT_TRUE(ip);
  // The UDP checksum also covers the IP addresses, so the parser needs them beside the payload.
  auto udp = wire::UdpView::parse(ip->source(), ip->destination(), ip->payload());
  ASSERT_TRUE(udp);
  EXPECT_EQ(ip->source(), kPublicEnd.address);
  EXPECT_EQ(udp->sourcePort(), kPublicEnd.port);
  EXPECT_EQ(ip->destination(), kClient);
  EXPECT_EQ(udp->destinationPort(), kClientEnd.port);

  // A closed flow frees its identity: the next datagram opens a new one.
  flow->close();
  link_->inject(testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("again")));
  EXPECT_EQ(requests, 2);
}

TEST_F(StackTest, WithoutPromiscuousOrSpoofingForeignAddressesAreRefused) {
  int requests = 0;
  stack_.setUdpForwarder([&](UdpForwarderRequest&) { ++requests; });
  link_->inject(testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("x")));
  EXPECT_EQ(requests, 0);

  ASSERT_TRUE(stack_.setPromiscuous(1, true).ok());
  std::unique_ptr<base::DatagramConnection> flow;
  // Replaces the counting handler, whose zero was checked above, with one that opens the flow.
  stack_.setUdpForwarder([&](UdpForwarderRequest& request) { flow = std::move(*request.createEndpoint()); });
  link_->inject(testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("x")));
  ASSERT_TRUE(flow);
  // Accepted, but its reply would carry a foreign source: not sent without spoofing.
  ASSERT_TRUE(flow->write(bytesOf("reply")).ok());
  // The write still succeeded: for UDP, success does not mean that a packet left.
  EXPECT_TRUE(sent().empty());
}

TEST_F(StackTest, DropsBroadcastMulticastAndCorruptPackets) {
  enablePromiscuousGateway();
  int requests = 0;
  stack_.setUdpForwarder([&](UdpForwarderRequest&) { ++requests; });
  link_->inject(testing::udpPacket(kClientEnd, {base::Ipv4Address(255, 255, 255, 255), 53}, bytesOf("x")));
  link_->inject(testing::udpPacket(kClientEnd, {base::Ipv4Address(224, 0, 0, 251), 5353}, bytesOf("x")));
  link_->inject(testing::udpPacket({base::Ipv4Address(224, 0, 0, 1), 5}, kPublicEnd, bytesOf("x")));
  // The flipped bit is in the last payload byte, which the IPv4 header checksum does not cover, so
  // it is the UDP checksum that must catch it.
  auto corrupt = testing::udpPacket(kClientEnd, kPublicEnd, bytesOf("x"));
  corrupt.back() ^= std::byte(1);
  link_->inject(corrupt);
  // An empty packet has no header to read and must be dropped on its length alone.
  link_->inject(std::span<const std::byte>());
  EXPECT_EQ(requests, 0);
}

TEST_F(StackTest, LargeDatagramsLeaveFragmentedAndArriveWhole) {
  // A second stack on the other end of a wire made of two endpoints.
  Stack peer;
  auto peerLink = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, kMtu);
  ASSERT_TRUE(peer.createNic(1, peerLink).ok());
  ASSERT_TRUE(peer.addAddress(1, kClient, 32).ok());
  peer.setRouteTable({{*base::Ipv4Prefix::parse("0.0.0.0/0"), 1}});
  std::unique_ptr<base::DatagramConnection> atPeer;
  peer.setUdpForwarder([&](UdpForwarderRequest& request) { atPeer = std::move(*request.createEndpoint()); });

  auto conn = stack_.dialUdp({kClient, 9000});
  ASSERT_TRUE(conn.ok());
  // No local address was given: the stack takes the one its NIC on the route holds.
  EXPECT_EQ((*conn)->localEndpoint().address, kGateway);
  std::vector<std::byte> big(4000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i % 251);
  ASSERT_TRUE((*conn)->write(big).ok());

  auto packets = sent();
  // 4000 bytes and the 8-byte UDP header make 4008. A 1280-byte packet has 1260 bytes after its
  // IPv4 header, rounded down to 1256 because fragment offsets count in units of 8: three full
  // fragments carry 3768 and the fourth the last 240.
  ASSERT_EQ(packets.size(), 4u);
  for (auto& p : packets) EXPECT_LE(p.size(), kMtu);
  for (auto it = packets.rbegin(); it != packets.rend(); ++it) peerLink->inject(*it);  // reordered on the way
  ASSERT_TRUE(atPeer);
  // Larger than the datagram, so surplus bytes would show as a wrong size instead of being cut
  // off.
  std::vector<std::byte> received(5000);
  auto n = atPeer->read(received);
  ASSERT_TRUE(n.ok());
  received.resize(*n);
  EXPECT_EQ(received, big);
}

TEST_F(StackTest, DeadlinesAndCloseEndBlockedReads) {
  auto conn = stack_.dialUdp(kPublicEnd);
  ASSERT_TRUE(conn.ok());
  std::array<std::byte, 16> buffer;

  (*conn)->setReadDeadline(base::Clock::now());
  // The deadline has already passed, so the read returns at once instead of waiting for a
  // datagram. The timeout does not end the connection: the same one is read again below.
  auto timedOut = (*conn)->read(buffer);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(), base::kTimeoutMessage);
  (*conn)->setWriteDeadline(base::Clock::now());
  auto lateWrite = (*conn)->write(bytesOf("x"));
  ASSERT_FALSE(lateWrite.ok());
  EXPECT_EQ(lateWrite.error().message(), base::kTimeoutMessage);

  // A read blocked without deadline fails once the stack closes.
  (*conn)->setReadDeadline(std::nullopt);
#ifdef __linux__  // sees the blocked thread in /proc
  halvirvpn::testing::BlockingCall<base::Result<std::size_t>> reader([&] { return (*conn)->read(buffer); });
  // Without this wait the stack could close before the read began, and the test would not show
  // that closing wakes a blocked reader.
  reader.waitUntilBlocked();
  stack_.close();
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), base::kClosedMessage);
#else
  stack_.close();
#endif
  EXPECT_FALSE((*conn)->write(bytesOf("x")).ok());
  EXPECT_FALSE(stack_.dialUdp(kPublicEnd).ok());
}

TEST_F(StackTest, RemovedNicDiscardsInjectedPackets) {
  ASSERT_TRUE(stack_.removeNic(1).ok());
  link_->inject(testing::echoRequest(kClient, kGateway, bytesOf("x")));
  EXPECT_TRUE(sent().empty());
  // The NIC is gone, so removing it again or giving it an address is an error, not a silent
  // success.
  EXPECT_FALSE(stack_.removeNic(1).ok());
  EXPECT_FALSE(stack_.addAddress(1, kGateway, 32).ok());
}

TEST_F(StackTest, FullOutboundQueueDropsAndKeepsOrder) {
  auto small = std::make_shared<LinkEndpoint>(4, kMtu);
  int notified = 0;
  small->addNotify([&] { ++notified; });
  // The size serves as a label: packets 1 to 4 fill the queue, 5 and 6 are dropped. The packets
  // already waiting stay, and a dropped one notifies nobody.
  for (int i = 0; i < 6; ++i) small->enqueue(Packet(std::size_t(i + 1)));
  EXPECT_EQ(notified, 4);
  for (std::size_t i = 1; i <= 4; ++i) {
    auto p = small->take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), i);
  }
  EXPECT_FALSE(small->take());
}

TEST_F(StackTest, TakeSomeMovesWhatWaitsInOrderAndEndsOnceClosedAndDrained) {
  auto link = std::make_shared<LinkEndpoint>(8, kMtu);
  for (std::size_t size = 1; size <= 5; ++size) link->enqueue(Packet(size));
  std::array<Packet, 3> out;
  std::vector<std::size_t> sizes;
  // Five packets through room for three: a full batch, then the remaining two without waiting for
  // a third.
  for (const std::size_t expected : {3u, 2u}) {
    ASSERT_EQ(link->takeSome(out), expected);
    for (std::size_t i = 0; i < expected; ++i) sizes.push_back(out[i].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  link->enqueue(Packet(6));
  link->close();
  ASSERT_EQ(link->takeSome(out), 1u);  // what waited still leaves
  // Zero marks the end. On an open link an empty queue makes takeSome wait instead.
  EXPECT_EQ(link->takeSome(out), 0u);
}

#ifdef __linux__
// Replies sent while an inbound batch is processed wake a reader that waits
// for outbound packets when the batch closes: a wake lost there would leave
// the engine asleep on queued packets.
TEST_F(StackTest, ReaderWaitingThroughAnInboundBatchWakesWhenItCloses) {
  std::array<Packet, 8> out;
  halvirvpn::testing::BlockingCall<std::size_t> reader([&] { return link_->takeSome(out); });
  reader.waitUntilBlocked();
  {
    // The inner scope matters: the batch closes at its end, and the reader must be awake before
    // get() below can return.
    InboundBatch batch;
    for (int i = 0; i < 3; ++i) link_->inject(testing::echoRequest(kClient, kGateway, bytesOf("ping")));
  }
  const std::size_t taken = reader.get();
  EXPECT_GE(taken, 1u);
  // How many packets the reader gets depends on when it wakes, for example 1 with 2 left over, so
  // the test checks the sum. get() comes first, so the reader has finished before sent() drains
  // the rest.
  EXPECT_EQ(taken + sent().size(), 3u);
}
#endif

// A reader gives its packets back and the stack builds the next ones in
// their storage: bytes left over from a longer or a shorter packet must not
// show through.
TEST_F(StackTest, PacketsBuiltInStorageGivenBackCarryNothingLeftOver) {
  auto payload = bytesOf("ping payload");
  link_->inject(testing::echoRequest(kClient, kGateway, payload));
  // The reference reply, built before any storage was given back.
  auto fresh = sent();
  ASSERT_EQ(fresh.size(), 1u);
  // The reply is 40 bytes: 20 of IPv4 header, 8 of ICMP header and 12 of payload. So 1500 means
  // the storage must shrink and 7 that it must grow, and a leftover 0xab would show in the
  // comparison.
  for (const std::size_t leftover : {std::size_t{1500}, std::size_t{7}}) {
    std::array<Packet, 2> given{Packet(leftover, std::byte{0xab}), Packet(leftover, std::byte{0xab})};
    link_->giveBack(given);
    link_->inject(testing::echoRequest(kClient, kGateway, payload));
    auto reused = sent();
    ASSERT_EQ(reused.size(), 1u);
    ASSERT_EQ(reused[0].size(), fresh[0].size());
    auto ip = wire::Ipv4View::parse(reused[0]);
    ASSERT_TRUE(ip);
    auto icmp = wire::IcmpView::parse(ip->payload());
    ASSERT_TRUE(icmp);
    EXPECT_EQ(std::vector<std::byte>(icmp->payload().begin(), icmp->payload().end()), payload);
    // Equal but for the IPv4 identification and header checksum.
    for (const std::size_t at : {4u, 5u, 10u, 11u}) reused[0][at] = fresh[0][at];
    EXPECT_EQ(reused[0], fresh[0]);
  }
}

}  // namespace
}  // namespace halvirvpn::netstack
