// Streams and flows from a client stack through the gateway device to a fake
// internet: admission, dial failures, relaying with half-close, idle ends,
// and slots given back on every path.
#include <future>
#include <numeric>
#include <random>

#include "gateway_fixture.h"
#include "loopback_listener.h"
#include "support/test_socket.h"
#include "unit/netstack/test_packets.h"

namespace halvirvpn::nodehost::testing {
namespace {

namespace sock = halvirvpn::testing;

constexpr base::Ipv4Address kInternetHost(240, 0, 0, 1);

std::vector<std::byte> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(size);
  for (auto& b : bytes) b = std::byte(random());
  return bytes;
}

// Reads until the end of the stream; an error fails the test.
std::vector<std::byte> readToEnd(base::StreamConnection& conn) {
  std::vector<std::byte> all;
  std::array<std::byte, 16384> buffer;
  for (;;) {
    auto n = conn.read(buffer);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok() || *n == 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
  }
}

bool flowsEnded(GatewayDevice& device) {
  return eventually([&] { return device.forwarder().tcpFlows() == 0 && device.forwarder().udpFlows() == 0; });
}

TEST_F(GatewayTest, RefusedDestinationIsResetWithoutDialling) {
  connectClient();
  for (auto target : {base::Ipv4Endpoint{base::Ipv4Address(10, 1, 2, 3), 80},
                      base::Ipv4Endpoint{base::Ipv4Address(100, 64, 0, 1), 443}}) {
    auto conn = dialThrough(target);
    ASSERT_FALSE(conn.ok()) << target.toString();
    EXPECT_EQ(conn.error().message(), "connection refused");
  }
  EXPECT_EQ(internet.tcpDials.load(), 0);
  EXPECT_EQ(device_->forwarder().tcpFlows(), 0u);
}

TEST_F(GatewayTest, FailedDialIsReset) {
  connectClient();
  auto conn = dialThrough({kInternetHost, kRefusingPort});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "connection refused");
  EXPECT_EQ(internet.tcpDials.load(), 1);
  EXPECT_TRUE(flowsEnded(*device_));
}

TEST_F(GatewayTest, DialTimeOutIsReset) {
  ForwardingSettings settings;
  settings.tcpDialTimeout = 200ms;
  open(settings);
  connectClient();
  auto conn = dialThrough({kInternetHost, kSilentPort});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "connection refused");
  EXPECT_TRUE(flowsEnded(*device_));
}

// A real server on loopback reads the whole request up to its end, then
// answers and closes: the client half-closes and still gets every byte, and
// the answer's end reaches it as an end of stream.
TEST_F(GatewayTest, HalfClosedRequestGetsTheWholeResponse) {
  Listener server(4);
  internet.loopback = server.endpoint();
  connectClient();
  const auto request = randomBytes(300 * 1024, 1);
  const auto response = randomBytes(700 * 1024, 2);
  std::vector<std::byte> received;
  std::thread serving([&] {
    const sock::Socket peer = sock::acceptConnection(server.socket());
    ASSERT_NE(peer, sock::kNoSocket);
    std::array<std::byte, 16384> buffer;
    for (long n; (n = sock::receiveSome(peer, buffer.data(), buffer.size())) > 0;)
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_TRUE(sock::sendAll(peer, response.data(), response.size()));
    sock::closeSocket(peer);
  });

  auto conn = dialThrough({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->write(request).ok());
  ASSERT_TRUE((*conn)->closeWrite().ok());
  EXPECT_EQ(readToEnd(**conn), response);
  serving.join();
  EXPECT_EQ(received, request);
  (*conn)->close();
  EXPECT_TRUE(flowsEnded(*device_));
}

// A stream on which neither side says anything ends, and both sides see a
// reset: a cut stream must never look complete.
TEST_F(GatewayTest, IdleStreamIsResetBothWays) {
  ForwardingSettings settings;
  settings.streamIdleTimeout = 200ms;
  open(settings);
  Listener server(4);
  internet.loopback = server.endpoint();
  connectClient();
  auto conn = dialThrough({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(conn.ok());
  const sock::Socket peer = sock::acceptConnection(server.socket());
  ASSERT_NE(peer, sock::kNoSocket);
  std::array<std::byte, 16> buffer;
  EXPECT_FALSE((*conn)->read(buffer).ok());
#ifdef _WIN32
  // Under Wine a zero-linger close on loopback may reach the test's socket as
  // an end of stream; the black-box files show the server's reset there.
  EXPECT_LE(sock::receiveSome(peer, buffer.data(), buffer.size()), 0);
#else
  EXPECT_LT(sock::receiveSome(peer, buffer.data(), buffer.size()), 0);
#endif
  sock::closeSocket(peer);
  EXPECT_TRUE(flowsEnded(*device_));
}

// The server sends for several idle limits while the client says nothing
// after its request: the stream lives on, and its end arrives as an end.
TEST_F(GatewayTest, OneBusyDirectionKeepsTheStream) {
  ForwardingSettings settings;
  settings.streamIdleTimeout = 300ms;
  open(settings);
  Listener server(4);
  internet.loopback = server.endpoint();
  connectClient();
  const auto chunk = randomBytes(1024, 3);
  constexpr int kChunks = 30;
  std::thread serving([&] {
    const sock::Socket peer = sock::acceptConnection(server.socket());
    ASSERT_NE(peer, sock::kNoSocket);
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_TRUE(sock::sendAll(peer, chunk.data(), chunk.size()));
      std::this_thread::sleep_for(50ms);
    }
    sock::closeSocket(peer);
  });
  auto conn = dialThrough({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(readToEnd(**conn).size(), kChunks * chunk.size());
  serving.join();
}

// A reset from either side reaches the other as a reset.
TEST_F(GatewayTest, ResetsCrossTheNode) {
  Listener server(4);
  internet.loopback = server.endpoint();
  connectClient();
  std::array<std::byte, 16> buffer;

#ifndef _WIN32
  // Under Wine the test's own zero-linger close reaches the node as an end
  // of stream, so the server's side of this is shown on Linux only.
  auto fromServer = dialThrough({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(fromServer.ok());
  sock::Socket peer = sock::acceptConnection(server.socket());
  ASSERT_NE(peer, sock::kNoSocket);
  ASSERT_TRUE(sock::sendAll(peer, "part", 4));
  sock::resetConnection(peer);
  auto n = (*fromServer)->read(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_FALSE((*fromServer)->read(buffer).ok()) << "the server's reset arrived as an end of stream";
#endif

  auto fromClient = dialThrough({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(fromClient.ok());
  const sock::Socket client = sock::acceptConnection(server.socket());
  ASSERT_NE(client, sock::kNoSocket);
  (*fromClient)->abort();
  EXPECT_LT(sock::receiveSome(client, buffer.data(), buffer.size()), 0) << "the client's reset arrived as an end";
  sock::closeSocket(client);
  EXPECT_TRUE(flowsEnded(*device_));
}

// A client that resets while the relay waits on a server that stopped
// reading ends its flow at once, not at the idle limit.
TEST_F(GatewayTest, ClientResetEndsAFlowStuckOnTheServer) {
  ForwardingSettings settings;
  settings.streamIdleTimeout = std::chrono::hours(1);
  open(settings);
  connectClient();
  auto conn = dialThrough({kInternetHost, kStalledPort});
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->write(netstack::testing::bytesOf("never read")).ok());
  ASSERT_TRUE(eventually([&] { return internet.stalledWrites.load() == 1; }));
  (*conn)->abort();
  EXPECT_TRUE(flowsEnded(*device_));
}

// A client dropped from the peer table loses its flows at once, with resets;
// the others keep theirs.
TEST_F(GatewayTest, FlowsOfDroppedClientsAreReset) {
  connectClient();
  auto conn = dialThrough({kInternetHost, 80});
  ASSERT_TRUE(conn.ok());
  auto echoes = [&] {
    const auto tag = netstack::testing::bytesOf("still here");
    std::array<std::byte, 16> buffer;
    if (!(*conn)->write(tag).ok()) return false;
    auto n = (*conn)->read(buffer);
    return n.ok() && std::vector(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n)) == tag;
  };
  device_->endFlowsExcept({kClient}, 0ms);
  EXPECT_TRUE(echoes());
  device_->endFlowsExcept({base::Ipv4Address(10, 7, 0, 3)}, 0ms);
  std::array<std::byte, 16> buffer;
  EXPECT_FALSE((*conn)->read(buffer).ok());
  EXPECT_TRUE(flowsEnded(*device_));
}

// The peer table drops the clients right after their flows end: by then
// the resets must have gone out through the engine, not merely been taken.
TEST_F(GatewayTest, EndingFlowsWaitsUntilTheEngineHasSentTheResets) {
  connectClient();
  auto conn = dialThrough({kInternetHost, 80});
  ASSERT_TRUE(conn.ok());
  holdReader(true);
  auto ended = std::async(std::launch::async, [&] { device_->endAllFlows(10s); });
  awaitReaderHeld();
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "returned while the engine still sent";
  holdReader(false);
  ended.get();
  std::array<std::byte, 16> buffer;
  EXPECT_FALSE((*conn)->read(buffer).ok());
}

// A lone client holds half the node's streams (the rest stay free for
// others).
TEST_F(GatewayTest, StreamLimitResetsTheNextUntilOneEnds) {
  connectClient();
  const std::size_t limit = ForwardingSettings{}.tcpFlows / 2;
  std::vector<std::unique_ptr<base::StreamConnection>> open;
  for (std::size_t i = 0; i < limit; ++i) {
    auto conn = dialThrough({base::Ipv4Address(std::uint32_t(0xf0000100 + i)), 80});
    ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().message();
    open.push_back(std::move(*conn));
  }
  EXPECT_EQ(device_->forwarder().tcpFlows(), limit);
  // Each relays its own bytes.
  auto tag = netstack::testing::bytesOf("stream 17");
  ASSERT_TRUE(open[17]->write(tag).ok());
  std::array<std::byte, 16> buffer;
  auto n = open[17]->read(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n)), tag);

  const base::Ipv4Endpoint next{kInternetHost, 81};
  auto refused = dialThrough(next);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "connection refused");
  EXPECT_EQ(refused.error().kind(), base::Error::Kind::Refused);
  EXPECT_EQ(internet.tcpDials.load(), int(limit));

  // The echo service ends its stream once the client has ended its own.
  ASSERT_TRUE(open[0]->closeWrite().ok());
  readToEnd(*open[0]);
  open[0]->close();
  ASSERT_TRUE(eventually([&] { return device_->forwarder().tcpFlows() < limit; }));
  auto accepted = dialThrough(next);
  EXPECT_TRUE(accepted.ok());
}

TEST_F(GatewayTest, DatagramsRelayedBothWaysUntilIdle) {
  ForwardingSettings settings;
  settings.datagramIdleTimeout = 200ms;
  open(settings);
  connectClient();
  const base::Ipv4Endpoint resolver{base::Ipv4Address(240, 0, 0, 53), 53};
  auto flow = client.dialUdp(resolver);
  ASSERT_TRUE(flow.ok());
  auto query = netstack::testing::bytesOf("query");
  ASSERT_TRUE((*flow)->write(query).ok());
  std::array<std::byte, 64> buffer;
  auto n = (*flow)->read(buffer);  // the client's connected flow takes only the resolver's replies
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + std::ptrdiff_t(*n)), query);
  EXPECT_EQ(internet.udpDials.load(), 1);

  // Nothing for a while ends the flow; the next datagram opens a new one.
  ASSERT_TRUE(flowsEnded(*device_));
  ASSERT_TRUE((*flow)->write(query).ok());
  ASSERT_TRUE((*flow)->read(buffer).ok());
  EXPECT_EQ(internet.udpDials.load(), 2);
}

// A flow that carries datagrams one way only lives on: the server's pushes
// all reach a client that spoke once, and a client that keeps sending keeps
// one outbound port. Empty datagrams are datagrams too.
TEST_F(GatewayTest, OneWayDatagramsKeepTheirFlow) {
  ForwardingSettings settings;
  settings.datagramIdleTimeout = 1s;
  open(settings);
  std::uint16_t port = 0;
  const sock::Socket server = sock::bindUdp(port);
  ASSERT_NE(server, sock::kNoSocket);
  internet.loopbackUdp = {base::Ipv4Address(127, 0, 0, 1), port};
  connectClient();
  auto flow = client.dialUdp({kInternetHost, kLoopbackPort});
  ASSERT_TRUE(flow.ok());
  constexpr int kDatagrams = 25;  // 2.5 s: more than twice the idle limit
  std::array<std::byte, 64> buffer;

  ASSERT_TRUE((*flow)->write({}).ok());
  ASSERT_TRUE((*flow)->write(netstack::testing::bytesOf("mark")).ok());
  base::Ipv4Endpoint node;
  ASSERT_EQ(sock::receiveFrom(server, buffer.data(), buffer.size(), node), 0) << "the empty datagram was lost";
  ASSERT_EQ(sock::receiveFrom(server, buffer.data(), buffer.size(), node), 4);
  std::thread pushing([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      EXPECT_EQ(sock::sendTo(server, "push", 4, node), 4);
      std::this_thread::sleep_for(100ms);
    }
  });
  int pushes = 0;
  (*flow)->setReadDeadline(base::Clock::now() + 10s);
  while (pushes < kDatagrams && (*flow)->read(buffer).ok()) ++pushes;
  pushing.join();
  EXPECT_EQ(pushes, kDatagrams);

  std::thread sending([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      EXPECT_TRUE((*flow)->write(netstack::testing::bytesOf("ping")).ok());
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < kDatagrams; ++i) {
    base::Ipv4Endpoint from;
    ASSERT_EQ(sock::receiveFrom(server, buffer.data(), buffer.size(), from), 4);
    EXPECT_EQ(from, node) << "datagram " << i << " came through another flow";
  }
  sending.join();
  EXPECT_EQ(internet.udpDials.load(), 1);
  sock::closeSocket(server);
}

// A lookup whose every query has its answer ends long before the idle limit.
TEST_F(GatewayTest, AnsweredLookupEndsSoon) {
  ForwardingSettings settings;
  settings.datagramIdleTimeout = std::chrono::hours(1);
  settings.answeredLookupLinger = 100ms;
  open(settings);
  connectClient();
  auto flow = client.dialUdp({base::Ipv4Address(240, 0, 0, 53), 53});
  ASSERT_TRUE(flow.ok());
  ASSERT_TRUE((*flow)->write(netstack::testing::bytesOf("query")).ok());
  std::array<std::byte, 64> buffer;
  ASSERT_TRUE((*flow)->read(buffer).ok());
  EXPECT_TRUE(flowsEnded(*device_));
}

TEST_F(GatewayTest, RefusedDatagramsGetNothing) {
  const base::Ipv4Endpoint from{kClient, 5353};
  auto payload = netstack::testing::bytesOf("x");
  for (auto target : {base::Ipv4Endpoint{base::Ipv4Address(10, 0, 0, 9), 53},
                      base::Ipv4Endpoint{base::Ipv4Address(240, 0, 0, 53), 0}}) {
    auto packet = netstack::testing::udpPacket(from, target, payload);
    std::span<std::byte> buffer(packet);
    ASSERT_TRUE(device_->write(std::span(&buffer, 1), 0).ok());
    // The handler runs inside write(): by now the flow would exist.
    EXPECT_EQ(device_->forwarder().udpFlows(), 0u) << target.toString();
  }
  EXPECT_EQ(internet.udpDials.load(), 0);

  // A failing dial closes the flow and gives the slot back.
  auto packet = netstack::testing::udpPacket(from, {kInternetHost, kRefusingPort}, payload);
  std::span<std::byte> buffer(packet);
  ASSERT_TRUE(device_->write(std::span(&buffer, 1), 0).ok());
  EXPECT_TRUE(eventually([&] { return internet.udpDials.load() == 1; }));
  EXPECT_TRUE(flowsEnded(*device_));
}

TEST_F(GatewayTest, CloseEndsLiveFlowsAndTheirThreads) {
  ForwardingSettings settings;
  settings.tcpDialTimeout = std::chrono::hours(1);
  open(settings);
  connectClient();
  auto stream = dialThrough({kInternetHost, 80});
  ASSERT_TRUE(stream.ok());
  auto dialCtx = base::Context::withCancel(base::Context::background());
  std::thread pending([&] { (void)client.dialTcp(dialCtx, {kInternetHost, kSilentPort}); });
  auto flow = client.dialUdp({kInternetHost, 53});
  ASSERT_TRUE(flow.ok());
  ASSERT_TRUE((*flow)->write(netstack::testing::bytesOf("q")).ok());
  std::array<std::byte, 16> buffer;
  ASSERT_TRUE((*flow)->read(buffer).ok());
  EXPECT_GT(device_->forwarder().threadCount(), 0u);

  // Close ends a dial in progress too (its own time-out would take hours).
  ASSERT_TRUE(eventually([&] { return internet.tcpDials.load() == 2; }));
  ASSERT_TRUE(device_->close().ok());
  dialCtx->cancel();
  pending.join();
  EXPECT_EQ(device_->forwarder().tcpFlows(), 0u);
  EXPECT_EQ(device_->forwarder().udpFlows(), 0u);
  EXPECT_EQ(device_->forwarder().threadCount(), 0u);
}

}  // namespace
}  // namespace halvirvpn::nodehost::testing
