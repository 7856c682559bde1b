// Two state machines joined by a wire the test drives: a segment moves only
// when the test delivers it, and time passes only when the test says so.
// Timers, probes and TIME-WAIT are checked to the millisecond, no sleeping;
// a latency on the wire gives the pair a round trip where one matters.
#include <gtest/gtest.h>

#include <deque>
#include <array>
#include <cstring>
#include <functional>
#include <random>

#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

const FlowId kClientFlow{{base::Ipv4Address(240, 0, 0, 1), 50000}, {base::Ipv4Address(240, 0, 0, 2), 443}};
const FlowId kServerFlow{kClientFlow.remote, kClientFlow.local};

struct Sent {
  int from;
  std::vector<std::byte> bytes;
  TimePoint due;  // when it reaches the other end
  Segment segment() const {
    const FlowId& id = from == 0 ? kClientFlow : kServerFlow;
    return *parseSegment(id.local.address, id.remote.address, bytes);
  }
};

class WireEnd final : public TcbHost {
 public:
  WireEnd(std::deque<Sent>& wire, const TimePoint& now, const std::chrono::milliseconds& latency, int side, Seq isn)
      : wire_(wire), now_(now), latency_(latency), side_(side), isn_(isn) {}
  void transmit(const FlowId&, std::span<const std::byte> header, std::span<const std::byte> payload) override {
    Sent sent{side_, {header.begin(), header.end()}, now_ + latency_};
    sent.bytes.insert(sent.bytes.end(), payload.begin(), payload.end());
    wire_.push_back(std::move(sent));
  }
  std::size_t maxSegmentBytes() const override { return 1480; }
  bool allowChallengeAck(TimePoint) override { return true; }
  Seq initialSequence(const FlowId&) override { return isn_; }
  std::size_t reserveReceiveGrowth(std::size_t wanted) override {
    const std::size_t granted = std::min(wanted, growthBudget);
    growthBudget -= granted;
    return granted;
  }

  std::size_t growthBudget = SIZE_MAX;  // what this end's receive buffer may grow by

 private:
  std::deque<Sent>& wire_;
  const TimePoint& now_;
  const std::chrono::milliseconds& latency_;
  const int side_;
  const Seq isn_;
};

struct TcbPair {
  explicit TcbPair(std::size_t serverReceiveBuffer = 1 << 20)
      : client(clientEnd, {kClientFlow, 1 << 20, 1 << 20}),
        server(serverEnd, {kServerFlow, serverReceiveBuffer, 1 << 20}) {}

  Tcb& at(int side) { return side == 0 ? client : server; }

  // Handshake: the server opens passively on the client's SYN.
  void open() {
    client.openActive(now);
    ASSERT_EQ(wire.size(), 1u);
    now = wire.front().due;
    const Segment syn = wire.front().segment();
    server.openPassive(syn.header, now);
    wire.pop_front();
    runUntil(now + 2 * latency);
    ASSERT_EQ(client.state(), Tcb::State::Established);
    ASSERT_EQ(server.state(), Tcb::State::Established);
  }
  // Delivers what is due on the wire, and what that draws, until it is quiet.
  void deliver() {
    while (!wire.empty() && wire.front().due <= now) {
      const Sent sent = std::move(wire.front());
      wire.pop_front();
      if (tap) tap(sent);
      at(1 - sent.from).onSegment(sent.segment(), now);
    }
  }
  // Lets time pass up to `until`, firing each timer and delivering each
  // segment when it is due; `between` runs after every step.
  void runUntil(TimePoint until, const std::function<void()>& between = {}) {
    for (;;) {
      const TimePoint arrival = wire.empty() ? kNever : wire.front().due;
      const TimePoint next = std::min({client.nextTimer(), server.nextTimer(), arrival});
      if (next > until) break;
      now = std::max(now, next);
      client.onTimer(now);
      server.onTimer(now);
      deliver();
      if (between) between();
    }
    now = until;
  }

  TimePoint now = TimePoint{} + 1h;
  std::chrono::milliseconds latency{0};  // one way
  std::deque<Sent> wire;
  std::function<void(const Sent&)> tap;  // sees each segment delivered
  WireEnd clientEnd{wire, now, latency, 0, 1000};
  WireEnd serverEnd{wire, now, latency, 1, 0xfffff000};
  Tcb client;
  Tcb server;
};

std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> data(size);
  std::mt19937 random(6);
  for (auto& b : data) b = std::byte(random());
  return data;
}

// Reads whatever the server holds onto the end of `into`.
void drain(TcbPair& pair, std::vector<std::byte>& into) {
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto n = pair.server.read(buffer, pair.now);
    if (!n || !n->ok() || **n == 0) return;
    into.insert(into.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(**n));
  }
}

// A reader that stops closes its window. The sender keeps probing it, so
// when the reader drains the buffer and the window update that announces it
// is lost, the next probe's answer reopens the window and nothing is lost.
TEST(Tcb, ZeroWindowIsProbedUntilItReopens) {
  TcbPair pair(16 * 1024);
  pair.open();
  const auto data = pattern(200000);
  std::size_t written = 0;
  auto writeMore = [&] {
    auto n = pair.client.write(std::span(data).subspan(written), pair.now);
    ASSERT_TRUE(n.ok());
    written += *n;
  };
  writeMore();
  ASSERT_GT(written, 16u * 1024);
  pair.deliver();
  ASSERT_NE(pair.client.nextTimer(), kNever) << "a zero window must leave the persist timer running";

  int probes = 0;
  pair.tap = [&](const Sent& sent) { probes += sent.from == 0 && sent.segment().payload.size() == 1; };
  pair.runUntil(pair.now + 30s);
  EXPECT_GE(probes, 5) << "RTO backoff from 200 ms leaves room for several probes in 30 s";
  std::vector<std::byte> got;
  drain(pair, got);
  ASSERT_EQ(got.size(), 16u * 1024);
  ASSERT_FALSE(pair.wire.empty()) << "reading a full buffer announces the window";
  pair.wire.clear();  // ... and that announcement is lost

  const std::size_t stalled = got.size();
  pair.runUntil(pair.now + 10min, [&] {
    for (std::size_t had = 0; had != got.size();) {
      had = got.size();
      drain(pair, got);
      writeMore();
      pair.deliver();
    }
  });
  EXPECT_GT(got.size(), stalled) << "no probe reopened the window";
  EXPECT_TRUE(got == data);
  EXPECT_EQ(pair.client.state(), Tcb::State::Established);
}

// The side that closes first holds the flow for 2 MSL after the last ACK, and
// for 2 MSL again when the peer's FIN comes once more (that ACK was lost);
// the passive side ends as its FIN is acknowledged.
TEST(Tcb, ActiveCloserLingersInTimeWait) {
  TcbPair pair;
  pair.open();
  pair.client.close(pair.now);
  pair.deliver();
  EXPECT_EQ(pair.client.state(), Tcb::State::FinWait2);
  std::array<std::byte, 8> buffer;
  auto end = pair.server.read(buffer, pair.now);
  ASSERT_TRUE(end && end->ok());
  EXPECT_EQ(**end, 0u);
  pair.now += 5s;
  pair.server.close(pair.now);
  const TimePoint closed = pair.now;
  ASSERT_EQ(pair.wire.size(), 1u);
  const Sent fin = pair.wire.front();
  pair.deliver();
  EXPECT_EQ(pair.server.state(), Tcb::State::Closed);
  EXPECT_FALSE(pair.server.error().has_value());
  ASSERT_EQ(pair.client.state(), Tcb::State::TimeWait);
  EXPECT_EQ(pair.client.nextTimer(), closed + kTimeWait);

  pair.client.takeEvents();
  pair.runUntil(closed + kTimeWait - 1ms);
  EXPECT_EQ(pair.client.state(), Tcb::State::TimeWait);
  EXPECT_FALSE(pair.client.takeEvents() & Tcb::kEnded) << "the flow is still held";

  const TimePoint again = pair.now;
  pair.client.onSegment(fin.segment(), pair.now);
  ASSERT_EQ(pair.wire.size(), 1u) << "the FIN is acknowledged again";
  EXPECT_EQ(pair.wire.front().segment().header.ack, fin.segment().header.seq + 1);
  pair.wire.clear();
  pair.runUntil(again + kTimeWait - 1ms);
  EXPECT_EQ(pair.client.state(), Tcb::State::TimeWait);
  pair.runUntil(again + kTimeWait);
  EXPECT_EQ(pair.client.state(), Tcb::State::Closed);
  EXPECT_FALSE(pair.client.error().has_value());
  EXPECT_TRUE(pair.client.takeEvents() & Tcb::kEnded);
}

struct TuningCase {
  const char* name;
  bool serverReads;
  std::size_t growthBudget;  // the server's
  std::size_t minWindow, maxWindow;  // the largest window the server offers
  std::size_t minQueued, maxQueued;  // the most the client's writer got queued
  std::size_t minDelivered;
};

// A bulk transfer for a second over a 20 ms round trip (1 MiB buffers from
// the start carry 23 MiB here): the client writes all
// the room it is given, again whenever it is told there is room (as a
// blocked writer is woken); the server reads everything at every step, or
// never. The buffers grow with what the connection carries: to the maximum
// for a reader that keeps up, not at all for one that stalls, whose writer is
// left with about twice the small window queued instead of a whole buffer.
class BufferTuning : public ::testing::TestWithParam<TuningCase> {};

TEST_P(BufferTuning, BuffersFollowTheReader) {
  const TuningCase& c = GetParam();
  constexpr std::size_t kMax = 1 << 20;
  constexpr std::size_t kCycle = 251;  // the stream repeats 0..250, which any misplaced byte breaks
  std::vector<std::byte> stream(kMax + kCycle);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = std::byte(i % kCycle);

  TcbPair pair;
  pair.serverEnd.growthBudget = c.growthBudget;
  pair.latency = 10ms;
  std::uint8_t serverScale = 0;
  std::uint64_t written = 0, acked = 0, delivered = 0;
  std::size_t largestWindow = 0, mostQueued = 0;
  pair.tap = [&](const Sent& sent) {
    if (sent.from != 1) return;
    const SegmentHeader h = sent.segment().header;
    if (h.has(kFlagSyn)) {
      serverScale = h.options.windowScale.value_or(0);
      return;
    }
    largestWindow = std::max(largestWindow, std::size_t(h.window) << serverScale);
    acked = std::max<std::uint64_t>(acked, Seq(h.ack - 1001));
  };
  pair.open();

  std::array<std::byte, 16384> buffer;
  auto step = [&] {
    if (pair.client.takeEvents() & Tcb::kWritable) {
      auto n = pair.client.write(std::span(stream).subspan(written % kCycle, kMax), pair.now);
      ASSERT_TRUE(n.ok());
      written += *n;
      mostQueued = std::max(mostQueued, std::size_t(written - acked));
    }
    while (c.serverReads) {
      auto n = pair.server.read(buffer, pair.now);
      if (!n) break;
      ASSERT_TRUE(n->ok());
      ASSERT_EQ(0, std::memcmp(buffer.data(), &stream[delivered % kCycle], **n)) << "at " << delivered;
      delivered += **n;
      if (**n == 0) break;
    }
  };
  step();
  pair.runUntil(pair.now + 1s, step);

  EXPECT_GE(largestWindow, c.minWindow);
  EXPECT_LE(largestWindow, c.maxWindow);
  EXPECT_GE(mostQueued, c.minQueued);
  EXPECT_LE(mostQueued, c.maxQueued);
  EXPECT_GE(delivered, c.minDelivered);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, BufferTuning,
    ::testing::Values(TuningCase{"keeps_up", true, SIZE_MAX, 1000 << 10, 1 << 20, 1000 << 10, 1 << 20, 20 << 20},
                      TuningCase{"stalls", false, SIZE_MAX, 32 << 10, 64 << 10, 96 << 10, 128 << 10, 0},
                      // The stack's shared budget is nearly spent: a reader
                      // that keeps up grows only by what is left.
                      TuningCase{"budget_spent", true, 100 << 10, 100 << 10, (64 + 100) << 10, 0, 1 << 20, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvirvpn::netstack::tcp
