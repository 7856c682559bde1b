#include "platform/udp.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/test_socket.h"

namespace halvirvpn::platform {
namespace {

const base::Ipv4Address kLoopback(127, 0, 0, 1);

// A batch of receive buffers of `room` bytes each.
struct Batch {
  explicit Batch(std::size_t count, std::size_t room) : buffers(count, std::vector<std::byte>(room)), messages(count) {
    for (std::size_t i = 0; i < count; ++i) messages[i].data = buffers[i];
  }
  std::vector<std::vector<std::byte>> buffers;
  std::vector<UdpMessage> messages;
};

// Our socket and a plain one that sends to it, both on loopback.
class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = UdpSocket::bind(0);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    socket = std::move(*bound);
    peer = testing::bindUdp(peerPort);
    ASSERT_NE(peer, testing::kNoSocket);
    local = {kLoopback, socket->localPort()};
  }
  void TearDown() override {
    if (peer != testing::kNoSocket) testing::closeSocket(peer);
  }

  std::unique_ptr<UdpSocket> socket;
  std::uint16_t peerPort = 0;
  testing::Socket peer = testing::kNoSocket;
  base::Ipv4Endpoint local;
};

TEST_F(UdpPair, ReceivesInBatchesAndMarksCutDatagrams) {
  const std::string longOne(100, 'x');
  for (const std::string& datagram : {std::string("one"), std::string("two"), longOne}) {
    ASSERT_EQ(testing::sendTo(peer, datagram.data(), datagram.size(), local), long(datagram.size()));
  }

  Batch batch(UdpSocket::kMaxBatch, 16);
  std::vector<std::size_t> sizes;
  while (sizes.size() < 3) {
    auto n = socket->receive(batch.messages);
    ASSERT_TRUE(n.ok()) << n.error().message();
    for (std::size_t i = 0; i < *n; ++i) {
      sizes.push_back(batch.messages[i].size);
      EXPECT_EQ(batch.messages[i].peer, (base::Ipv4Endpoint{kLoopback, peerPort}));
    }
  }
  // A datagram longer than its buffer shows as one byte longer than the buffer.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 17}));

  std::string reply = "back";
  const std::array<UdpMessage, 1> out{UdpMessage{std::as_writable_bytes(std::span(reply)), 0, {kLoopback, peerPort}}};
  EXPECT_EQ(*socket->send(out), 1u);
  std::array<char, 8> received{};
  base::Ipv4Endpoint from;
  EXPECT_EQ(testing::receiveFrom(peer, received.data(), received.size(), from), 4);
  EXPECT_EQ(from, local);
}

// A receive that took fewer datagrams than it had room for leaves the next
// one to wait for readiness first; that one must still return what came,
// before the socket coalesces and after (one datagram per round here).
TEST_F(UdpPair, EachReceiveAfterAShortOneReturnsTheNextDatagram) {
  Batch batch(UdpSocket::kMaxBatch, 16);
  for (std::size_t round = 0; round < 2 * UdpSocket::kMaxBatch; ++round) {
    const std::string datagram = std::to_string(round);
    ASSERT_EQ(testing::sendTo(peer, datagram.data(), datagram.size(), local), long(datagram.size()));
    auto n = socket->receive(batch.messages);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(*n, 1u) << "round " << round;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.buffers[0].data()), batch.messages[0].size), datagram);
  }
}

// Wakes a receiver that is still waiting after a generous time, so that a
// lost datagram fails a test instead of hanging it.
class WakeIfStuck {
 public:
  explicit WakeIfStuck(UdpSocket& receiver)
      : watcher_([this, &receiver] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) receiver.wake();
        }) {}
  ~WakeIfStuck() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_one();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

// Sends two runs of same-size datagrams (the second of smaller ones, ending
// in a short one), a lone datagram and an empty one, twice, and expects each
// to come out whole, in order, from its sender, also when a run is longer
// than the receiver's batch. The first round arrives datagram by datagram; by
// the second the receiver has asked for coalescing.
void expectRunsArriveAsSent(UdpSocket& sender, UdpSocket& receiver) {
  const base::Ipv4Endpoint to{kLoopback, receiver.localPort()};
  std::vector<std::vector<std::byte>> datagrams;
  for (std::size_t i = 0; i < 150; ++i) {
    const std::size_t size = i < 100 ? 1452 : i < 149 ? 800 : 300;
    datagrams.emplace_back(size, std::byte(i));
  }
  datagrams.emplace_back(60, std::byte{0xee});
  datagrams.emplace_back();
  std::vector<UdpMessage> out;
  for (auto& datagram : datagrams) out.push_back({datagram, 0, to});

  const WakeIfStuck guard(receiver);
  Batch batch(7, 2048);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(*sender.send(out), out.size());
    std::vector<std::vector<std::byte>> received;
    while (received.size() < datagrams.size()) {
      auto n = receiver.receive(batch.messages);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;  // woken: datagrams are missing
      for (std::size_t i = 0; i < *n; ++i) {
        const UdpMessage& m = batch.messages[i];
        EXPECT_EQ(m.peer, (base::Ipv4Endpoint{kLoopback, sender.localPort()}));
        ASSERT_LE(m.size, m.data.size());
        received.emplace_back(m.data.begin(), m.data.begin() + m.size);
      }
    }
    EXPECT_EQ(received, datagrams) << "round " << round;
  }
}

// Runs to one peer leave as one segmented send each.
TEST(UdpSocket, SegmentedRunsArriveAsTheDatagramsSent) {
  auto sender = UdpSocket::bind(0);
  auto receiver = UdpSocket::bind(0);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  expectRunsArriveAsSent(**sender, **receiver);
}

#ifdef __linux__
// The kernel refuses a segmented send whose segments exceed the path's MTU;
// the socket must then send datagram by datagram (fragmented here) and lose
// none of them.
TEST(UdpSocket, RefusedSegmentationFallsBackToSingleDatagrams) {
  bool isolated = false;
  std::thread privateNetwork([&] {
    isolated = testing::enterPrivateLoopback(1400);
    if (!isolated) return;
    auto sender = UdpSocket::bind(0);
    auto receiver = UdpSocket::bind(0);
    ASSERT_TRUE(sender.ok() && receiver.ok());
    expectRunsArriveAsSent(**sender, **receiver);
  });
  privateNetwork.join();
  if (!isolated) GTEST_SKIP() << "needs a private network namespace (root)";
}
#endif

TEST(UdpSocket, UnreachablePeerCostsOnlyItsDatagram) {
  auto socket = UdpSocket::bind(0);
  ASSERT_TRUE(socket.ok());
  std::uint16_t gonePort = 0;
  testing::closeSocket(testing::bindUdp(gonePort));  // nobody listens there now
  std::string payload = "lost";
  const std::array<UdpMessage, 1> out{UdpMessage{std::as_writable_bytes(std::span(payload)), 0, {kLoopback, gonePort}}};
  EXPECT_EQ(*(*socket)->send(out), 1u);

  // The refusal that comes back does not break the next receive.
  std::uint16_t peerPort = 0;
  const testing::Socket peer = testing::bindUdp(peerPort);
  ASSERT_EQ(testing::sendTo(peer, "hi", 2, {kLoopback, (*socket)->localPort()}), 2);
  Batch batch(1, 16);
  auto n = (*socket)->receive(batch.messages);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(batch.messages[0].size, 2u);
  testing::closeSocket(peer);
}

TEST(UdpSocket, WakeEndsThisAndEveryLaterWait) {
  auto socket = UdpSocket::bind(0);
  ASSERT_TRUE(socket.ok());
  Batch batch(1, 16);
  std::thread waker([&] { (*socket)->wake(); });
  EXPECT_EQ(*(*socket)->receive(batch.messages), 0u);
  waker.join();
  EXPECT_EQ(*(*socket)->receive(batch.messages), 0u);
}

}  // namespace
}  // namespace halvirvpn::platform
