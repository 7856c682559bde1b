// Streams longer than half the sequence space, and streams that start just
// below its wrap: 64-bit stream positions must follow the 32-bit sequence
// numbers however far the stream runs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "netstack/tcp/connection.h"
#include "netstack/tcp/stream.h"
#include "netstack/tcp/timers.h"
#include "tcp_pair.h"

namespace halvirvpn::netstack::tcp {
namespace {

using testing::kClientAddress;
using testing::kServer;
using testing::StreamPtr;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

const FlowId kServerFlow{kServer, {kClientAddress, 50000}};

// Stream contents that depend on the position and a seed, so a byte that
// arrives misplaced, twice or not at all shows without keeping a copy.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : seed_(seed) {}

  void fill(std::uint64_t pos, std::span<std::byte> out) const {
    for (std::size_t i = 0; i < out.size();) {
      const std::uint64_t word = wordAt((pos + i) / 8);
      for (std::size_t b = (pos + i) % 8; b < 8 && i < out.size(); ++b, ++i) out[i] = std::byte(word >> (8 * b));
    }
  }
  bool matches(std::uint64_t pos, std::span<const std::byte> in) const {
    for (std::size_t i = 0; i < in.size();) {
      const std::uint64_t word = wordAt((pos + i) / 8);
      for (std::size_t b = (pos + i) % 8; b < 8 && i < in.size(); ++b, ++i)
        if (in[i] != std::byte(word >> (8 * b))) return false;
    }
    return true;
  }

 private:
  std::uint64_t wordAt(std::uint64_t index) const {  // splitmix64's output function
    std::uint64_t z = index * 0x9e3779b97f4a7c15ULL + seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  std::uint64_t seed_;
};

// Writes `size` bytes of the pattern, then half-closes.
std::future<bool> sendPattern(base::StreamConnection& stream, const Pattern& pattern, std::uint64_t size) {
  return std::async(std::launch::async, [&stream, &pattern, size] {
    std::vector<std::byte> chunk(1 << 20);
    for (std::uint64_t pos = 0; pos < size;) {
      const auto piece = std::span(chunk).first(std::size_t(std::min<std::uint64_t>(chunk.size(), size - pos)));
      pattern.fill(pos, piece);
      stream.setWriteDeadline(base::Clock::now() + testing::kHangGuard);  // a stall fails, not hangs
      if (!stream.write(piece).ok()) return false;
      pos += piece.size();
    }
    return stream.closeWrite().ok();
  });
}

// Reads to the end of the stream; the count of bytes that matched the
// pattern in order, or nothing at the first mismatch or error.
std::future<std::optional<std::uint64_t>> receivePattern(base::StreamConnection& stream, const Pattern& pattern) {
  return std::async(std::launch::async, [&stream, &pattern]() -> std::optional<std::uint64_t> {
    std::vector<std::byte> buffer(1 << 16);
    for (std::uint64_t pos = 0;;) {
      stream.setReadDeadline(base::Clock::now() + testing::kHangGuard);
      auto n = stream.read(buffer);
      if (!n.ok()) return std::nullopt;
      if (*n == 0) return pos;
      if (!pattern.matches(pos, std::span(buffer).first(*n))) return std::nullopt;
      pos += *n;
    }
  });
}

// Both directions at once; each side checks what it got.
void exchangePatterns(base::StreamConnection& client, base::StreamConnection& server, std::uint64_t size) {
  const Pattern up(1), down(2);
  auto clientSent = sendPattern(client, up, size);
  auto serverSent = sendPattern(server, down, size);
  auto serverGot = receivePattern(server, up);
  auto clientGot = receivePattern(client, down);
  EXPECT_TRUE(clientSent.get());
  EXPECT_TRUE(serverSent.get());
  EXPECT_EQ(serverGot.get(), std::optional(size));
  EXPECT_EQ(clientGot.get(), std::optional(size));
}

// Past 2 GiB and across two wraps of the sequence space, both ways. Too slow
// under the sanitizers (tens of minutes): there the test below covers the
// same positions on the receive side.
TEST(TcpSequenceSpace, MoreThanFourGibibytesEachWay) {
  if (kSanitized) GTEST_SKIP() << "too slow under sanitizers; ReceivesPastTwoGibibytes covers the fault";
  testing::TcpPair pair;
  StreamPtr client, server;
  pair.open(client, server);
  ASSERT_TRUE(client && server);
  exchangePatterns(*client, *server, (std::uint64_t(1) << 32) + 1234567);
}

// A connection host that records what the connection sends, never fires its
// timers, and uses the initial sequence number it is given.
class RecordingHost final : public ConnectionHost {
 public:
  explicit RecordingHost(Seq isn) : isn_(isn) {}

  void transmit(const FlowId& id, std::span<const std::byte> header, std::span<const std::byte> payload) override {
    std::vector<std::byte> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    auto segment = parseSegment(id.local.address, id.remote.address, bytes);
    ASSERT_TRUE(segment.has_value());
    std::lock_guard lock(mu_);
    last_ = segment->header;
  }
  std::size_t maxSegmentBytes() const override { return 1460; }
  void schedule(std::weak_ptr<TimerClient>, base::Clock::time_point) override {}
  void detach(const FlowId&, const void*) override {}
  bool allowChallengeAck(TimePoint) override { return true; }
  Seq initialSequence(const FlowId&) override { return isn_; }

  SegmentHeader last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const Seq isn_;
  mutable std::mutex mu_;
  SegmentHeader last_;
};

// The test plays the peer, segment by segment within the window the
// connection announces, and reads each one back at once: 2 GiB cost only
// copies, so this runs under the sanitizers too. The peer's ISN sits just
// below the wrap, so the stream crosses it first and 2^31 later.
TEST(TcpSequenceSpace, ReceivesPastTwoGibibytes) {
  constexpr Seq kPeerIsn = 0xffff0000;
  constexpr std::uint64_t kSize = (std::uint64_t(1) << 31) + (std::uint64_t(3) << 20) + 17;
  constexpr std::size_t kSegment = 64000;
  constexpr std::uint8_t kPeerScale = 7;
  auto host = std::make_shared<RecordingHost>(1000);
  auto connection = std::make_shared<Connection>(host, Connection::Params{kServerFlow, 1 << 20, 1 << 16});
  SegmentHeader h{.srcPort = kServerFlow.remote.port, .dstPort = kServerFlow.local.port, .seq = kPeerIsn,
                  .flags = kFlagSyn, .window = 0xffff};
  h.options.windowScale = kPeerScale;
  connection->openPassive(h);
  const std::uint8_t scale = host->last().options.windowScale.value_or(0);

  h.options = {};
  h.seq = kPeerIsn + 1;
  h.ack = host->last().seq + 1;
  h.flags = kFlagAck;
  h.window = 0xffff;
  ASSERT_TRUE(connection->onSegment({h, {}}));
  ASSERT_EQ(connection->state(), Connection::State::Established);

  std::vector<std::byte> payload(kSegment);
  std::vector<std::byte> got(kSegment);
  for (std::uint64_t pos = 0; pos < kSize;) {
    const SegmentHeader ack = host->last();
    const Seq windowEnd = ack.ack + (Seq(ack.window) << scale);
    const std::size_t size = std::min<std::uint64_t>({kSegment, kSize - pos, Seq(windowEnd - h.seq)});
    ASSERT_GT(size, 0u) << "window closed at " << pos;
    std::memcpy(payload.data(), &pos, sizeof pos);  // a tag: where this segment belongs
    ASSERT_TRUE(connection->onSegment({h, std::span(payload).first(size)}));

    connection->setReadDeadline(base::Clock::now());  // take what is there, never wait
    auto n = connection->read(got);
    ASSERT_TRUE(n.ok()) << "stalled at " << pos << ": " << n.error().message();
    ASSERT_EQ(*n, size);
    std::uint64_t tag = 0;
    std::memcpy(&tag, got.data(), sizeof tag);
    ASSERT_EQ(tag, pos);
    pos += size;
    h.seq += Seq(size);
  }

  h.flags = kFlagFin | kFlagAck;
  ASSERT_TRUE(connection->onSegment({h, {}}));
  auto end = connection->read(got);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0u);  // the FIN was taken in order
  EXPECT_EQ(connection->state(), Connection::State::CloseWait);
  EXPECT_EQ(host->last().ack, Seq(kPeerIsn + 1 + kSize + 1));
  connection->abort(base::Error("test over"), false);
}

// One connection on each side of a TcpLink, without a TcpProtocol, so that
// the test chooses both initial sequence numbers: the server side opens
// passively on the first SYN it sees.
class ChosenIsnEnd final : public ConnectionHost, public TransportProtocol {
 public:
  ChosenIsnEnd(NetworkLayer& network, Seq isn) : network_(network), isn_(isn) {}

  void bind(const std::shared_ptr<Connection>& connection) { connection_ = connection; }

  void transmit(const FlowId& id, std::span<const std::byte> header, std::span<const std::byte> payload) override {
    network_.send(id.local.address, id.remote.address, kProtocolTcp, header, payload);
  }
  std::size_t maxSegmentBytes() const override { return network_.maxTransportSize(); }
  void schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) override {
    timers_.schedule(std::move(client), when);
  }
  void detach(const FlowId&, const void*) override {}
  bool allowChallengeAck(TimePoint) override { return true; }
  Seq initialSequence(const FlowId&) override { return isn_; }

  void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> bytes) override {
    auto segment = parseSegment(src, dst, bytes);
    auto connection = connection_.lock();
    if (!segment || !connection) return;
    if (segment->header.has(kFlagSyn) && !segment->header.has(kFlagAck)) connection->openPassive(segment->header);
    connection->onSegment(*segment);
  }
  void close() override { timers_.stop(); }

 private:
  NetworkLayer& network_;
  const Seq isn_;
  std::weak_ptr<Connection> connection_;
  TimerThread timers_;
};

struct WrapCase {
  const char* name;
  Seq clientIsn;
  Seq serverIsn;
  FaultRates faults;
  bool sack;
};

// Two such ends joined by a link, taken apart in an order that leaves no
// segment or timer in flight towards a freed end.
struct ChosenIsnPair {
  ChosenIsnPair(const WrapCase& c)
      : link(c.faults),
        clientEnd(std::make_shared<ChosenIsnEnd>(link.network(0), c.clientIsn)),
        serverEnd(std::make_shared<ChosenIsnEnd>(link.network(1), c.serverIsn)),
        client(std::make_shared<Connection>(
            clientEnd, Connection::Params{{{kClientAddress, 50000}, kServer}, 1 << 20, 1 << 20, c.sack})),
        server(std::make_shared<Connection>(serverEnd, Connection::Params{kServerFlow, 1 << 20, 1 << 20, c.sack})) {
    clientEnd->bind(client);
    serverEnd->bind(server);
    link.attach(*clientEnd, *serverEnd);
  }
  ~ChosenIsnPair() {
    link.stop();
    clientEnd->close();
    serverEnd->close();
  }

  testing::TcpLink link;
  std::shared_ptr<ChosenIsnEnd> clientEnd, serverEnd;
  std::shared_ptr<Connection> client, server;
};

class NearTheWrap : public ::testing::TestWithParam<WrapCase> {};

// Handshake, data, losses and SACK blocks that straddle the wrap.
TEST_P(NearTheWrap, StreamsArriveIntact) {
  ChosenIsnPair pair(GetParam());
  TcpStream client(pair.client), server(pair.server);
  pair.client->openActive();
  const auto guard = base::Context::withTimeout(base::Context::background(), testing::kHangGuard);
  ASSERT_TRUE(pair.client->waitEstablished(guard).ok());
  ASSERT_TRUE(pair.server->waitEstablished(guard).ok());
  exchangePatterns(client, server, 3 << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Links, NearTheWrap,
    ::testing::Values(WrapCase{"clean", 0xfffff000, 0xffffffff, {}, true},
                      WrapCase{"lossy_sack", 0xffffffff - 3000, 0xfffffffe, {0.03, 0.02, 0.05, 11}, true},
                      WrapCase{"lossy_no_sack", 0xffffff00, 0xffff8000, {0.03, 0.02, 0.05, 13}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvirvpn::netstack::tcp
