// The relay between real loopback connections of the host: a test's socket
// stands at each end as the client application and the server, so what each
// sees (data, an end of stream, a reset) is what the relay passed on.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/dial.h"
#include "support/process_stats.h"
#include "support/eventually.h"
#include "support/test_socket.h"

namespace halvirvpn::relay {
namespace {

namespace sock = halvirvpn::testing;
using namespace std::chrono_literals;
using halvirvpn::testing::eventually;

constexpr std::size_t kReadBytes = 32 * 1024;  // the most a direction keeps

// One host stream of ours and the test's socket at its other end.
struct StreamEnd {
  StreamEnd() {
    std::uint16_t port = 0;
    const sock::Socket listener = sock::listenTcp(1, port);
    auto dialed = platform::dialTcp(base::Context::background(), {base::Ipv4Address(127, 0, 0, 1), port}, 5s);
    EXPECT_TRUE(dialed.ok());
    if (dialed) ours = std::move(*dialed);
    peer = sock::acceptConnection(listener);
    sock::closeSocket(listener);
  }
  ~StreamEnd() { sock::closeSocket(peer); }
  std::unique_ptr<base::StreamConnection> ours;
  sock::Socket peer;
};

// What a peer reads next: the bytes, "" at an orderly end, "reset" after a reset.
std::string readSome(sock::Socket s) {
  std::array<char, 4096> buffer;
  const long n = sock::receiveSome(s, buffer.data(), buffer.size());
  if (n < 0) return "reset";
  return std::string(buffer.data(), std::size_t(n));
}

// A cut stream: the peer reads a reset. Under Wine the relay's zero-linger
// close of a host socket reaches the test's own sockets as an end of stream,
// so there the test can only see that the stream ended.
void expectCut(sock::Socket s) {
  const std::string next = readSome(s);
#ifdef _WIN32
  EXPECT_TRUE(next == "reset" || next.empty()) << next;
#else
  EXPECT_EQ(next, "reset");
#endif
}

std::string readExactly(sock::Socket s, std::size_t size) {
  std::string bytes(size, '\0');
  if (sock::receiveExactly(s, bytes.data(), size) != long(size)) return "short";
  return bytes;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Relay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message();
    relay = std::move(*started);
  }

  // Relays between a client and a server end; `ended` counts flows gone.
  Relay::FlowId relayStream(StreamEnd& client, StreamEnd& server, base::Clock::duration idleLimit) {
    return relay->addStream(std::move(client.ours), std::move(server.ours),
                            std::make_unique<FlowActivity>(idleLimit), [this] { ++ended; });
  }

  std::unique_ptr<Relay> relay;
  std::atomic<int> ended{0};
};

// An orderly end from either side reaches the other as an end of stream,
// and the other direction still carries data until it ends too; then the
// flow ends with no reset at either end.
TEST_F(RelayTest, HalfCloseFromEitherSideKeepsTheOtherDirection) {
  for (const bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "server ends first");
    StreamEnd client, server;
    relayStream(client, server, 1h);
    const sock::Socket first = clientFirst ? client.peer : server.peer;
    const sock::Socket second = clientFirst ? server.peer : client.peer;
    const int endedBefore = ended;

    ASSERT_TRUE(sock::sendAll(first, "request", 7));
    sock::shutdownWrite(first);
    EXPECT_EQ(readExactly(second, 7), "request");
    EXPECT_EQ(readSome(second), "");
    ASSERT_TRUE(sock::sendAll(second, "response", 8));
    EXPECT_EQ(readExactly(first, 8), "response");
    sock::shutdownWrite(second);
    EXPECT_EQ(readSome(first), "");
    EXPECT_TRUE(eventually([&] { return ended == endedBefore + 1; }));
  }
}

// A reset from either side reaches the other as a reset, never as an end.
TEST_F(RelayTest, ResetFromEitherSideAbortsTheOther) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the test's own zero-linger close arrives as an end of stream";
#endif
  for (const bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client resets" : "server resets");
    StreamEnd client, server;
    relayStream(client, server, 1h);
    const sock::Socket resetting = fromClient ? client.peer : server.peer;
    const sock::Socket other = fromClient ? server.peer : client.peer;
    ASSERT_TRUE(sock::sendAll(resetting, "part", 4));
    EXPECT_EQ(readExactly(other, 4), "part");
    sock::resetConnection(resetting);
    EXPECT_EQ(readSome(other), "reset");
  }
  EXPECT_TRUE(eventually([&] { return ended == 2 && relay->flowCount() == 0; }));
}

// One busy direction keeps a flow alive for many idle limits; once neither
// moves anything, both ends are reset.
TEST_F(RelayTest, IdleOnlyOnceNeitherDirectionMoves) {
  StreamEnd client, server;
  relayStream(client, server, 300ms);
  constexpr int kChunks = 20;  // 1 s: more than three idle limits
  const std::string chunk(1024, 'x');
  std::thread serving([&] {
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_TRUE(sock::sendAll(server.peer, chunk.data(), chunk.size()));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(readExactly(client.peer, kChunks * chunk.size()), std::string(kChunks * chunk.size(), 'x'));
  serving.join();
  expectCut(client.peer);
  expectCut(server.peer);
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
}

// Servers that never read: the clients' bytes stay in the kernel's buffers,
// the relay keeps at most one read's remainder per flow and no thread more.
TEST_F(RelayTest, StalledDestinationsHoldNoBufferAndNoThread) {
  constexpr int kFlows = 16;
  constexpr std::size_t kUpload = 16 * 1024 * 1024;
  const std::size_t relayThreads = relay->threadCount();
  std::vector<std::unique_ptr<StreamEnd>> clients, servers;
  std::vector<std::thread> uploads;
  const std::vector<char> bytes(kUpload, 'u');
  for (int i = 0; i < kFlows; ++i) {
    clients.push_back(std::make_unique<StreamEnd>());
    servers.push_back(std::make_unique<StreamEnd>());
    relayStream(*clients.back(), *servers.back(), 1h);
  }
  const std::size_t processThreads = sock::threadCount();
  for (auto& client : clients) {
    uploads.emplace_back([&bytes, s = client->peer] { (void)sock::sendAll(s, bytes.data(), bytes.size()); });
  }
  // Whenever it is looked at, stalling or stalled.
  for (int sample = 0; sample < 100; ++sample) {
    EXPECT_LE(relay->heldBytes(), kFlows * kReadBytes);
    EXPECT_EQ(relay->threadCount(), relayThreads);
    EXPECT_EQ(sock::threadCount(), processThreads + kFlows);  // the test's own uploads
    std::this_thread::sleep_for(10ms);
  }
  relay->stop();  // aborts every flow, which ends the uploads
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(relay->heldBytes(), 0u);
  EXPECT_EQ(ended, kFlows);
}

// A flow ended from outside is reset at both ends, and the resets are on
// their way once end() returns.
TEST_F(RelayTest, EndFromOutsideAbortsBoth) {
  StreamEnd client, server;
  const Relay::FlowId id = relayStream(client, server, 1h);
  ASSERT_TRUE(sock::sendAll(client.peer, "hello", 5));
  EXPECT_EQ(readExactly(server.peer, 5), "hello");
  relay->end(id);
  EXPECT_EQ(relay->flowCount(), 0u) << "end() returned before the aborts";
  expectCut(client.peer);
  expectCut(server.peer);
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
}

// Datagrams cross both ways, empty ones too; a lookup whose every query has
// its answer ends soon after the answer, long before its idle limit.
TEST_F(RelayTest, DatagramsEmptyOnesTooAndAnsweredLookupsEnd) {
  std::uint16_t appPort = 0, serverPort = 0;
  const sock::Socket app = sock::bindUdp(appPort);
  const sock::Socket server = sock::bindUdp(serverPort);
  auto client = platform::dialUdp(base::Context::background(), {base::Ipv4Address(127, 0, 0, 1), appPort});
  auto outbound = platform::dialUdp(base::Context::background(), {base::Ipv4Address(127, 0, 0, 1), serverPort});
  ASSERT_TRUE(client.ok() && outbound.ok());
  const base::Ipv4Endpoint clientSide = (*client)->localEndpoint();
  relay->addDatagrams(std::move(*client), std::move(*outbound), std::make_unique<LookupActivity>(1h, 50ms),
                      [this] { ++ended; });

  std::array<char, 64> buffer;
  base::Ipv4Endpoint from;
  ASSERT_EQ(sock::sendTo(app, "", 0, clientSide), 0);
  EXPECT_EQ(sock::receiveFrom(server, buffer.data(), buffer.size(), from), 0) << "the empty query was lost";
  const base::Ipv4Endpoint serverSide = from;
  ASSERT_EQ(sock::sendTo(server, "", 0, serverSide), 0);
  EXPECT_EQ(sock::receiveFrom(app, buffer.data(), buffer.size(), from), 0) << "the empty answer was lost";
  EXPECT_EQ(from, clientSide);
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
  sock::closeSocket(app);
  sock::closeSocket(server);
}

}  // namespace
}  // namespace halvirvpn::relay
