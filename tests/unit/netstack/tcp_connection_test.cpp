// Two TCP instances over an in-memory link: what the blocking layer and the
// instance add to the state machine (waiting, waking, deadlines, the
// forwarder, the endpoint table). The protocol itself is driven step by step
// in virtual time in tcp_tcb_test.cpp and tcp_sequence_space_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "netstack/tcp/connection.h"
#include "support/process_stats.h"
#include "tcp_pair.h"
#ifdef __linux__
#include "support/blocked_thread.h"
#endif

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

using testing::kClientAddress;
using testing::kHangGuard;
using testing::kServer;
using testing::StreamPtr;
using Pair = testing::TcpPair;

std::vector<std::byte> randomBytes(std::size_t size, unsigned seed) {
  std::vector<std::byte> data(size);
  std::mt19937 random(seed);
  for (auto& b : data) b = std::byte(random());
  return data;
}

// Reads until end of stream or error.
std::vector<std::byte> readAll(base::StreamConnection& stream) {
  std::vector<std::byte> out;
  std::array<std::byte, 16384> buffer;
  for (;;) {
    auto n = stream.read(buffer);
    if (!n.ok() || *n == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
  }
}

// Both directions at once, then half-closes: writers block on a full window
// and readers on an empty buffer, and each is woken in turn.
TEST(TcpConnection, BlockingCallsCarryBulkBothWays) {
  Pair pair;
  StreamPtr client, server;
  pair.open(client, server);
  ASSERT_TRUE(client && server);
  constexpr std::size_t kSize = 3 << 20;
  const auto up = randomBytes(kSize, 1);
  const auto down = randomBytes(kSize, 2);
  auto send = [](base::StreamConnection& s, const std::vector<std::byte>& data) {
    return std::async(std::launch::async, [&s, &data] {
      const bool ok = s.write(data).ok();
      return ok && s.closeWrite().ok();
    });
  };
  auto clientSent = send(*client, up);
  auto serverSent = send(*server, down);
  auto serverGot = std::async(std::launch::async, [&] { return readAll(*server); });
  const auto clientGot = readAll(*client);
  EXPECT_TRUE(clientSent.get());
  EXPECT_TRUE(serverSent.get());
  EXPECT_TRUE(serverGot.get() == up);
  EXPECT_TRUE(clientGot == down);
}

TEST(TcpConnection, RefusedWithoutListener) {
  Pair pair;
  auto stream = pair.client.connect(base::Context::background(), kClientAddress, kServer);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "connection refused");
  EXPECT_EQ(stream.error().kind(), base::Error::Kind::Refused);
  EXPECT_EQ(pair.client.endpointCount(), 0u);
}

TEST(TcpConnection, ForwarderResetRefuses) {
  std::promise<FlowId> seen;  // outlives the link's thread, which runs the handler
  Pair pair;
  pair.server.setForwarder(0, 256, [&](std::unique_ptr<ForwarderRequest> request) {
    seen.set_value(request->id());
    request->reset();
  });
  auto stream = pair.client.connect(base::Context::background(), kClientAddress, kServer);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "connection refused");
  EXPECT_EQ(stream.error().kind(), base::Error::Kind::Refused);
  const FlowId id = seen.get_future().get();
  EXPECT_EQ(id.local, kServer);
  EXPECT_EQ(id.remote.address, kClientAddress);
}

// While a SYN waits for its handler's answer, its retransmissions are not
// offered again, and flows beyond the in-flight limit are dropped.
TEST(TcpConnection, ForwarderIgnoresRepeatsAndDropsBeyondTheLimit) {
  base::BoundedQueue<int> entered{16};
  std::mutex keptMu;
  std::vector<std::unique_ptr<ForwarderRequest>> kept;  // unanswered until the end
  Pair pair;
  pair.server.setForwarder(0, 2, [&](std::unique_ptr<ForwarderRequest> request) {
    std::lock_guard lock(keptMu);
    kept.push_back(std::move(request));
    entered.tryPush(0);
  });
  // Long enough for every SYN to be sent again after the initial RTO.
  auto dial = [&](base::Ipv4Address from) {
    return std::async(std::launch::async, [&pair, from] {
      return pair.client.connect(base::Context::withTimeout(base::Context::background(), 1500ms), from, kServer);
    });
  };
  // Each dial starts once the one before holds its slot.
  auto first = dial(kClientAddress);
  const bool firstEntered = entered.popUntil(base::Clock::now() + kHangGuard).has_value();
  auto second = dial(base::Ipv4Address(240, 0, 0, 9));
  const bool secondEntered = entered.popUntil(base::Clock::now() + kHangGuard).has_value();
  auto third = dial(base::Ipv4Address(240, 0, 0, 10));  // beyond the limit of two
  for (auto* dialing : {&first, &second, &third}) {
    auto result = dialing->get();
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "i/o timeout");
    }
  }
  EXPECT_TRUE(firstEntered && secondEntered);
  EXPECT_EQ(entered.size(), 0u) << "neither a repeated SYN nor the third flow reached the handler";
  std::lock_guard lock(keptMu);
  kept.clear();
}

TEST(TcpConnection, DeadlinesTimeOut) {
  TcpOptions tiny;
  tiny.receiveBuffer = 16 * 1024;
  tiny.sendBuffer = 16 * 1024;
  Pair pair(tiny, tiny);
  StreamPtr client, server;
  pair.open(client, server);
  ASSERT_TRUE(client && server);
  std::array<std::byte, 10> buffer;
  client->setReadDeadline(base::Clock::now() + 50ms);
  auto n = client->read(buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "i/o timeout");
  EXPECT_EQ(n.error().kind(), base::Error::Kind::TimedOut);

  client->setWriteDeadline(base::Clock::now() + 50ms);
  auto written = client->write(randomBytes(1 << 20, 7));  // more than both buffers hold
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "i/o timeout");
  EXPECT_EQ(written.error().kind(), base::Error::Kind::TimedOut);
}

#ifdef __linux__  // sees blocked threads in /proc
using halvirvpn::testing::BlockingCall;

TEST(TcpConnection, CloseWakesBlockedCalls) {
  Pair pair;
  StreamPtr client, server;
  pair.open(client, server);
  ASSERT_TRUE(client && server);
  auto read = [](base::StreamConnection& stream) {
    return [&stream] {
      std::array<std::byte, 10> buffer;
      return stream.read(buffer);
    };
  };
  BlockingCall<base::Result<std::size_t>> blockedRead(read(*client)), serverRead(read(*server));
  blockedRead.waitUntilBlocked();
  serverRead.waitUntilBlocked();
  client->close();
  auto r = blockedRead.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), base::kClosedMessage);
  // The server sees our FIN; closing the stack then ends the rest.
  auto s = serverRead.get();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, 0u);
  pair.server.close();
  pair.client.close();
  EXPECT_EQ(pair.server.endpointCount(), 0u);
  EXPECT_EQ(pair.client.endpointCount(), 0u);
}

TEST(TcpConnection, StackCloseFailsBlockedReads) {
  Pair pair;
  StreamPtr client, server;
  pair.open(client, server);
  ASSERT_TRUE(client && server);
  BlockingCall<base::Result<std::size_t>> blocked([&] {
    std::array<std::byte, 10> buffer;
    return server->read(buffer);
  });
  blocked.waitUntilBlocked();
  pair.server.close();
  EXPECT_FALSE(blocked.get().ok());
  // The peer learns of it by a reset.
  std::array<std::byte, 10> buffer;
  auto n = client->read(buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), base::kResetMessage);
}
#endif

using halvirvpn::testing::threadCount;

// Many connections at once, then nothing left: no endpoint, no thread.
TEST(TcpConnection, ManyConcurrentConnectionsLeaveNothingBehind) {
  constexpr std::size_t kConnections = 512;
  const std::size_t threadsBefore = threadCount();
  {
    Pair pair;
    pair.acceptAll();
    std::vector<StreamPtr> clients, servers;
    for (std::size_t i = 0; i < kConnections; ++i) {
      clients.push_back(pair.dial());
      servers.push_back(pair.accept());
      ASSERT_TRUE(clients.back() && servers.back());
    }
    EXPECT_EQ(pair.client.endpointCount(), kConnections);
    EXPECT_EQ(pair.server.endpointCount(), kConnections);
    const auto message = randomBytes(3000, 8);
    for (std::size_t i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(clients[i]->write(message).ok());
      ASSERT_TRUE(servers[i]->write(message).ok());
    }
    std::vector<std::byte> buffer(message.size());
    for (std::size_t i = 0; i < kConnections; ++i) {
      for (auto* s : {clients[i].get(), servers[i].get()}) {
        std::size_t got = 0;
        while (got < buffer.size()) {
          auto n = s->read(std::span(buffer).subspan(got));
          ASSERT_TRUE(n.ok() && *n > 0);
          got += *n;
        }
        EXPECT_TRUE(buffer == message);
      }
    }
    clients.clear();
    servers.clear();
    pair.client.close();
    pair.server.close();
    EXPECT_EQ(pair.client.endpointCount(), 0u);
    EXPECT_EQ(pair.server.endpointCount(), 0u);
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

// A host whose segments go nowhere and whose timers never fire, as after the
// instance has been closed.
class ClosedHost final : public ConnectionHost {
 public:
  void transmit(const FlowId&, std::span<const std::byte>, std::span<const std::byte>) override {}
  std::size_t maxSegmentBytes() const override { return 1240; }
  void schedule(std::weak_ptr<TimerClient>, base::Clock::time_point) override {}
  void detach(const FlowId&, const void*) override {}
  bool allowChallengeAck(TimePoint) override { return false; }
  Seq initialSequence(const FlowId&) override { return 1; }
};

TEST(TcpConnection, AbortedBeforeItOpensItNeverWaits) {
  // Closing the instance may abort a forwarded connection after it was
  // registered but before its open; the open that follows must not start a
  // handshake that only stopped timers could end.
  const FlowId id{kServer, {kClientAddress, 50000}};
  SegmentHeader syn{.srcPort = 50000, .dstPort = 443, .seq = 1000, .flags = kFlagSyn, .window = 65535};
  for (bool passive : {true, false}) {
    auto connection = std::make_shared<Connection>(std::make_shared<ClosedHost>(), Connection::Params{id});
    connection->abort(base::closedError(), true);
    if (passive)
      connection->openPassive(syn);
    else
      connection->openActive();
    EXPECT_EQ(connection->state(), Connection::State::Closed);
    auto waited = connection->waitEstablished(base::Context::withTimeout(base::Context::background(), kHangGuard));
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message(), base::kClosedMessage);
  }
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
