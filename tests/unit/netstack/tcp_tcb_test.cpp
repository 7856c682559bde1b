// The state machine on its own, driven step by step in virtual time
// (tcb_harness.h): timers, probes and TIME-WAIT are checked to the
// millisecond, and segments are forged, lost or replayed at will.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "netstack/tcp/forwarder.h"
#include "tcb_harness.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;
using testing::kClientSide;
using testing::kServerSide;
using testing::Sent;
using Harness = testing::TcbHarness;

std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> data(size);
  std::mt19937 random(6);
  for (auto& b : data) b = std::byte(random());
  return data;
}

// A reader that stops closes its window. The sender keeps probing it, so
// when the reader drains the buffer and the window update that announces it
// is lost, the next probe's answer reopens the window and nothing is lost.
TEST(Tcb, ZeroWindowIsProbedUntilItReopens) {
  testing::HarnessSetup setup;
  setup.server.receiveBuffer = 16 * 1024;
  Harness pair(setup);
  ASSERT_NO_FATAL_FAILURE(pair.open());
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
  auto drain = [&] {
    const auto more = pair.readAll(kServerSide).bytes;
    got.insert(got.end(), more.begin(), more.end());
  };
  drain();
  ASSERT_EQ(got.size(), 16u * 1024);
  ASSERT_FALSE(pair.wire.empty()) << "reading a full buffer announces the window";
  pair.wire.clear();  // ... and that announcement is lost

  const std::size_t stalled = got.size();
  pair.runUntil(pair.now + 10min, [&] {
    for (std::size_t had = 0; had != got.size();) {
      had = got.size();
      drain();
      writeMore();
      pair.deliver();
    }
  });
  EXPECT_GT(got.size(), stalled) << "no probe reopened the window";
  EXPECT_TRUE(got == data);
  EXPECT_EQ(pair.client.state(), Tcb::State::Established);
}

// The data segments of one inbound batch get one ACK, at the batch's end,
// that covers them all (a long batch one per 32 segments); alone, every
// second segment is acknowledged. A batch whose end never comes is
// acknowledged by the delayed-ACK timer. ACKs due at once are never held:
// after a hole each segment gets its duplicate ACK as it arrives, as the
// sender's fast retransmit needs.
TEST(Tcb, BatchIsAcknowledgedOnceAtItsEnd) {
  enum class End { Comes, NeverComes };
  struct Case {
    const char* name;
    std::size_t segments;
    bool batched;
    bool firstLost;
    End end;
    std::size_t acksDuring;  // sent while the segments are handled
    std::size_t acksAfter;   // sent at the batch's end, or when the timer fires
  };
  constexpr std::size_t kPayload = 1448;  // the harness's segments with timestamps
  const Case cases[] = {
      {"alone", 8, false, false, End::Comes, 4, 0},
      {"batched", 8, true, false, End::Comes, 0, 1},
      {"batched, its end never comes", 8, true, false, End::NeverComes, 0, 1},
      {"batched after a hole", 8, true, true, End::Comes, 7, 0},
      {"a batch longer than one held ACK covers", 40, true, false, End::Comes, 1, 1},
  };
  const auto warmUp = pattern(256 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    // A stream before opens the windows wide enough for the longest batch.
    for (std::size_t sent = 0; sent < warmUp.size();) {
      sent += pair.write(kClientSide, std::span(warmUp).subspan(sent));
      pair.runFor(100ms, [&] { pair.readAll(kServerSide); });
    }
    pair.runFor(1s, [&] { pair.readAll(kServerSide); });
    ASSERT_TRUE(pair.wire.empty());
    pair.write(kClientSide, pattern(c.segments * kPayload));
    auto segments = pair.take(kClientSide, [](const Sent& s) { return !s.segment().payload.empty(); });
    ASSERT_EQ(segments.size(), c.segments) << "full-sized segments, all within the windows";
    const Segment last = segments.back().segment();
    if (c.firstLost) segments.erase(segments.begin());
    auto serverAcks = [&] { return pair.take(kServerSide, [](const Sent&) { return true; }); };

    for (const Sent& s : segments) pair.server.onSegment(s.segment(), pair.now, c.batched);
    EXPECT_EQ(serverAcks().size(), c.acksDuring);
    if (c.end == End::Comes) {
      pair.server.sendHeldAck(pair.now);
    } else {
      pair.now += kDelayedAck;
      pair.server.onTimer(pair.now);
    }
    const auto after = serverAcks();
    ASSERT_EQ(after.size(), c.acksAfter);
    if (!after.empty()) {
      EXPECT_EQ(after[0].segment().header.ack, last.header.seq + Seq(last.payload.size()));
    }
  }
}

// The side that closes first holds the flow for 2 MSL after the last ACK, and
// for 2 MSL again when the peer's FIN comes once more (that ACK was lost);
// the passive side ends as its FIN is acknowledged.
TEST(Tcb, ActiveCloserLingersInTimeWait) {
  Harness pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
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

  testing::HarnessSetup setup;
  setup.latency = 10ms;
  Harness pair(setup);
  pair.growthBudget(kServerSide) = c.growthBudget;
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
  ASSERT_NO_FATAL_FAILURE(pair.open());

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

// A half-closed direction stays closed while the other carries on; then the
// side that closed first lingers and the other ends.
TEST(Tcb, HalfCloseKeepsTheOtherDirectionOpen) {
  Harness pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  const auto request = pattern(1000);
  ASSERT_EQ(pair.write(kClientSide, request), request.size());
  ASSERT_TRUE(pair.client.shutdownWrite(pair.now).ok());
  pair.runUntilQuiet();
  const testing::ReadAll got = pair.readAll(kServerSide);
  EXPECT_TRUE(got.bytes == request);
  EXPECT_TRUE(got.end);
  EXPECT_TRUE(pair.client.writeError().has_value());

  testing::CyclicStream reply(pair, kServerSide, 200000);
  ASSERT_TRUE(pair.runUntil([&] {
    reply.pump();
    return reply.finished();
  }));
  EXPECT_TRUE(reply.intact());
  pair.runUntilQuiet();
  EXPECT_EQ(pair.client.state(), Tcb::State::TimeWait);
  EXPECT_EQ(pair.server.state(), Tcb::State::Closed);
}

TEST(Tcb, CloseWithUnreadDataResetsThePeer) {
  Harness pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  ASSERT_EQ(pair.write(kClientSide, pattern(100)), 100u);
  pair.runUntilQuiet();
  std::array<std::byte, 1> one;
  auto n = pair.server.read(one, pair.now);
  ASSERT_TRUE(n && n->ok() && **n == 1);  // 99 bytes stay unread
  pair.server.close(pair.now);
  pair.runUntilQuiet();
  EXPECT_EQ(pair.server.state(), Tcb::State::Closed);
  const testing::ReadAll got = pair.readAll(kClientSide);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), base::kResetMessage);
  EXPECT_EQ(got.error->kind(), base::Error::Kind::Reset);
}

struct ForgedCase {
  const char* name;
  std::uint8_t flags;
  std::int64_t seqOffset;  // from the client's next expected sequence number
  std::int64_t ackOffset;  // from the client's next sequence number to send
  bool challenged;
  bool resets;
};

// RFC 5961: segments a blind attacker could forge neither end nor confuse
// the connection; the plausible ones draw a challenge ACK.
TEST(Tcb, ForgedSegmentsAreChallengedOrDropped) {
  const ForgedCase cases[] = {
      {"exact RST", kFlagRst, 0, 0, false, true},
      {"RST inside the window", kFlagRst | kFlagAck, 1000, 0, true, false},
      {"RST past the largest window", kFlagRst, 1 << 20, 0, false, false},
      {"RST far outside the window", kFlagRst, 1 << 30, 0, false, false},
      {"RST just before the window", kFlagRst, -1, 0, false, false},
      {"SYN on an open connection", kFlagSyn, 0, 0, true, false},
      {"ACK of data never sent", kFlagAck, 0, 100000, true, false},
      {"ACK from before the window", kFlagAck, 0, -(std::int64_t(1) << 24), true, false},
  };
  const std::array<std::byte, 4> message{};
  for (const ForgedCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HarnessSetup setup;
    setup.clientIsn = 0xffffffff;  // every offset lands across the wrap
    setup.serverIsn = 0x7ffffff0;
    Harness pair(setup);
    ASSERT_NO_FATAL_FAILURE(pair.open());
    ASSERT_EQ(pair.write(kClientSide, message), message.size());
    pair.runUntilQuiet();
    ASSERT_EQ(pair.readAll(kServerSide).bytes.size(), message.size());

    const Seq receiveNext = setup.serverIsn + 1;
    const Seq sendNext = setup.clientIsn + 1 + Seq(message.size());
    const SegmentHeader forged{.srcPort = testing::kServerFlow.local.port,
                               .dstPort = testing::kServerFlow.remote.port,
                               .seq = Seq(receiveNext + c.seqOffset),
                               .ack = Seq(sendNext + c.ackOffset),
                               .flags = c.flags,
                               .window = 1000};
    pair.put(pair.forge(kServerSide, forged));
    int answers = 0;
    pair.tap = [&](const Sent& sent) { answers += sent.from == kClientSide; };
    pair.deliver();
    EXPECT_EQ(answers, c.challenged ? 1 : 0);
    pair.tap = {};

    if (c.resets) {
      const testing::ReadAll got = pair.readAll(kClientSide);
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->message(), base::kResetMessage);
      continue;
    }
    ASSERT_EQ(pair.write(kClientSide, message), message.size());
    pair.runUntilQuiet();
    EXPECT_EQ(pair.readAll(kServerSide).bytes.size(), message.size());
    EXPECT_EQ(pair.client.state(), Tcb::State::Established);
  }
}

// Two connected ends, 20 ms apart, whose announced windows are watched: the
// right edge (ACK + window) must never move left, whatever happens to the
// buffers behind it, beyond what the scaled field cannot express (less than
// one unit of the scale: RFC 7323, 2.4).
class IdleStorage : public ::testing::Test {
 protected:
  IdleStorage() : pair(withLatency()) {
    pair.tap = [this](const Sent& sent) {
      const SegmentHeader h = sent.segment().header;
      if (h.has(kFlagSyn)) {
        scale_[sent.from] = h.options.windowScale.value_or(0);
        return;
      }
      if (!h.has(kFlagAck)) return;
      const Seq edge = h.ack + (Seq(h.window) << scale_[sent.from]);
      const std::optional<Seq>& last = edge_[sent.from];
      if (last && seqLt(edge, *last) && *last - edge >= Seq(1) << scale_[sent.from])
        ADD_FAILURE() << "side " << sent.from << " retracted its window by " << *last - edge;
      if (!last || seqGt(edge, *last)) edge_[sent.from] = edge;
    };
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(pair.open()); }

  static testing::HarnessSetup withLatency() {
    testing::HarnessSetup setup;
    setup.latency = 10ms;
    return setup;
  }

  Harness pair;

 private:
  std::array<std::uint8_t, 2> scale_{};
  std::array<std::optional<Seq>, 2> edge_;
};

// Buffers that are empty once nothing has moved for kIdleStorageRelease give
// their storage back; while data moves, or while a buffer holds any, the
// storage stays. Afterwards the streams go on from the same positions.
TEST_F(IdleStorage, EmptyQuietBuffersGiveItBack) {
  const auto data = pattern(3000);

  // Small exchanges every half second: the buffers are never idle long
  // enough, so no storage is freed (nothing else shrinks it).
  std::array<std::size_t, 2> held{};
  auto keepsStorage = [&] {
    for (int side : {kClientSide, kServerSide}) {
      EXPECT_GE(pair.at(side).storageBytes(), held[side]) << "side " << side << " freed storage while busy";
      held[side] = pair.at(side).storageBytes();
    }
  };
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(pair.write(kClientSide, data), data.size());
    ASSERT_EQ(pair.write(kServerSide, data), data.size());
    pair.runFor(500ms, keepsStorage);
    EXPECT_TRUE(pair.readAll(kServerSide).bytes == data);
    EXPECT_TRUE(pair.readAll(kClientSide).bytes == data);
  }
  EXPECT_GT(held[kClientSide], 0u);
  EXPECT_GT(held[kServerSide], 0u);

  // Unread bytes keep the server's receive storage; the client, whose sent
  // data has been acknowledged and whose received data has been read, lets go.
  ASSERT_EQ(pair.write(kClientSide, std::span(data).first(100)), 100u);
  pair.runFor(5s);
  EXPECT_EQ(pair.client.storageBytes(), 0u);
  EXPECT_GT(pair.server.storageBytes(), 0u);
  const TimePoint read = pair.now;
  EXPECT_TRUE(pair.readAll(kServerSide).bytes == std::vector(data.begin(), data.begin() + 100));
  pair.runUntil(read + kIdleStorageRelease - 1ms);
  EXPECT_GT(pair.server.storageBytes(), 0u) << "freed before the buffers were idle";
  pair.runUntil(read + kIdleStorageRelease);
  EXPECT_EQ(pair.server.storageBytes(), 0u);
  EXPECT_EQ(pair.client.nextTimer(), kNever) << "an idle connection needs no timer";
  EXPECT_EQ(pair.server.nextTimer(), kNever) << "an idle connection needs no timer";

  // Both directions carry on, windows fully used, from where they were.
  testing::CyclicStream up(pair, kClientSide, 3 << 20);
  testing::CyclicStream down(pair, kServerSide, 3 << 20);
  ASSERT_TRUE(pair.runUntil([&] {
    up.pump();
    down.pump();
    return up.finished() && down.finished();
  }));
  EXPECT_TRUE(up.intact());
  EXPECT_TRUE(down.intact());
}

// Out-of-order data is stored too: a receiver waiting for a hole to fill
// keeps it however long the hole takes, and the stream arrives whole.
TEST_F(IdleStorage, OutOfOrderDataStays) {
  const auto data = pattern(4000);  // three segments
  ASSERT_EQ(pair.write(kClientSide, data), data.size());
  const Seq first = pair.wire.front().segment().header.seq;
  auto firstSegment = [&](const Sent& s) {
    const Segment segment = s.segment();
    return !segment.payload.empty() && segment.header.seq == first;
  };
  std::vector<Sent> held = pair.take(kClientSide, firstSegment);
  ASSERT_EQ(held.size(), 1u);
  // Every retransmission of the first segment is lost too, for seconds.
  pair.runFor(3s, [&] { pair.take(kClientSide, firstSegment); });
  EXPECT_GT(pair.server.storageBytes(), 0u);
  pair.put(std::move(held.front()));
  pair.runUntilQuiet();
  EXPECT_TRUE(pair.readAll(kServerSide).bytes == data);
}

// A segment that arrives between a forwarded connection's registration and
// its open must not take the flow from it: the open would then run outside
// the endpoint table, where closing the instance never ends its handshake.
TEST(Tcb, RegisteredBeforeItOpensKeepsItsFlow) {
  Harness pair;
  const Segment again{SegmentHeader{.srcPort = 50000, .dstPort = 443, .seq = 1000, .flags = kFlagSyn | kFlagFin,
                                    .window = 65535},
                      {}};
  EXPECT_TRUE(pair.server.onSegment(again, pair.now));
  pair.server.abort(base::Error(std::string(base::kClosedMessage)), true, pair.now);
  EXPECT_FALSE(pair.server.onSegment(again, pair.now)) << "an ended connection gives its flow up";
  EXPECT_TRUE(pair.wire.empty());
}

// A handshake the peer never completes gives up: a forwarded one at its
// limit, a dialed one when the SYN retry schedule runs out, with the RTO
// doubling from a second up to its ceiling.
TEST(Tcb, UnansweredHandshakeGivesUp) {
  base::Clock::duration schedule{};
  for (unsigned i = 0; i <= kMaxSynRetries; ++i) schedule += std::min<base::Clock::duration>(kInitialRto * (1 << i), kMaxRto);
  struct {
    const char* name;
    int side;  // the end left waiting
    base::Clock::duration limit;
    unsigned syns;  // SYNs or SYN-ACKs sent
    base::Clock::duration givesUpAfter;
  } const cases[] = {
      {"forwarded", kServerSide, kForwardedHandshakeLimit, 3, kForwardedHandshakeLimit},  // at 0, 1 s and 3 s
      {"dialed", kClientSide, {}, 1 + kMaxSynRetries, schedule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HarnessSetup setup;
    setup.server.handshakeLimit = c.limit;
    Harness pair(setup);
    // The other end is never opened: it drops whatever it is sent.
    Tcb& waiting = pair.at(c.side);
    unsigned syns = 0;
    pair.tap = [&](const Sent& s) { syns += s.from == c.side && s.segment().header.has(kFlagSyn); };
    const TimePoint opened = pair.now;
    if (c.side == kServerSide)
      pair.server.openPassive({.srcPort = 50000, .dstPort = 443, .seq = 1000, .flags = kFlagSyn, .window = 65535},
                              pair.now);
    else
      pair.client.openActive(pair.now);
    ASSERT_TRUE(pair.runUntil([&] { return waiting.state() == Tcb::State::Closed; }, 10min));
    EXPECT_EQ(pair.now - opened, c.givesUpAfter);
    EXPECT_EQ(syns, c.syns);
    ASSERT_TRUE(waiting.error().has_value());
    EXPECT_EQ(waiting.error()->message(), base::kTimedOutMessage);
    EXPECT_EQ(waiting.error()->kind(), base::Error::Kind::TimedOut);
    EXPECT_TRUE(waiting.takeEvents() & Tcb::kEnded);
  }
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
