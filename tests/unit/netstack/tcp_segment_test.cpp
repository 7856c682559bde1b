// The pieces under the TCP state machine: header view, sequence space,
// reassembly and the loss-recovery scoreboard.
#include <gtest/gtest.h>

#include "netstack/tcp/receive_buffer.h"
#include "netstack/tcp/sack_recovery.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/sequence.h"
#include "netstack/transport.h"
#include "netstack/wire/checksum.h"

namespace halvirvpn::netstack::tcp {
namespace {

// The tests go from the bottom up: headers are built and parsed back, sequence numbers are
// compared and widened to 64-bit positions, and the receive buffer and loss recovery then work on
// such positions, which do not wrap in these tests. The two addresses are not part of the TCP
// bytes but enter the checksum through the pseudo-header, so building and parsing must use the
// same pair.
const base::Ipv4Address kSrc(240, 0, 0, 1);
const base::Ipv4Address kDst(240, 0, 0, 2);

// Returns a whole segment. The payload goes to buildHeader as well because the checksum covers it,
// and only the bytes the header really uses are copied from the full-size array.
std::vector<std::byte> build(const SegmentHeader& h, std::span<const std::byte> payload) {
  std::array<std::byte, kMaxHeaderSize> header;
  const std::size_t size = buildHeader(header, h, kSrc, kDst, payload);
  std::vector<std::byte> out(header.begin(), header.begin() + std::ptrdiff_t(size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(TcpSegment, OptionsSurviveARoundTrip) {
  SegmentHeader syn{1234, 443, 0xfffffff0, 0, kFlagSyn, 65535};
  syn.options.mss = 1460;
  syn.options.windowScale = 7;
  syn.options.sackPermitted = true;
  syn.options.timestamps = Timestamps{111, 0};

  SegmentHeader data{1234, 443, 5, 6, kFlagAck | kFlagPsh, 512};
  data.options.timestamps = Timestamps{0xdeadbeef, 42};
  data.options.sackCount = 4;  // only three fit beside timestamps
  for (std::size_t i = 0; i < 4; ++i) data.options.sack[i] = {Seq(100 * i), Seq(100 * i + 50)};

  // Without timestamps all four blocks fit: they take 2 + 4 * 8 = 34 of the 40 option bytes.
  // Beside the 10 bytes of timestamps that would be 44, while three blocks need 26 + 10 = 36.
  SegmentHeader sackOnly = data;
  sackOnly.options.timestamps.reset();

  const std::array<std::byte, 3> payload{std::byte(1), std::byte(2), std::byte(3)};
  // The first element spells out std::pair so that the list's type can be deduced; the braced ones
  // convert to it.
  for (const auto& [sent, expectedBlocks] : {std::pair{syn, 0}, {data, 3}, {sackOnly, 4}}) {
    const auto bytes = build(sent, payload);
    // With 3 payload bytes the remainder is 3 exactly when the header is a multiple of 4.
    EXPECT_EQ(bytes.size() % 4, 3u);  // header lengths are whole words
    const auto got = parseSegment(kSrc, kDst, bytes);
    ASSERT_TRUE(got.has_value());
    const SegmentHeader& h = got->header;
    EXPECT_EQ(std::tie(h.srcPort, h.dstPort, h.seq, h.ack, h.flags, h.window),
              std::tie(sent.srcPort, sent.dstPort, sent.seq, sent.ack, sent.flags, sent.window));
    EXPECT_EQ(h.options.mss, sent.options.mss);
    EXPECT_EQ(h.options.windowScale, sent.options.windowScale);
    EXPECT_EQ(h.options.sackPermitted, sent.options.sackPermitted);
    EXPECT_EQ(h.options.timestamps.has_value(), sent.options.timestamps.has_value());
    if (h.options.timestamps) {
      EXPECT_EQ(h.options.timestamps->echo, sent.options.timestamps->echo);
    }
    ASSERT_EQ(h.options.sackCount, std::size_t(expectedBlocks));
    for (std::size_t i = 0; i < h.options.sackCount; ++i) EXPECT_EQ(h.options.sack[i].end, sent.options.sack[i].end);
    EXPECT_EQ(got->payload.size(), payload.size());
  }
}

TEST(TcpSegment, MalformedSegmentsAreRejected) {
  SegmentHeader h{1, 2, 3, 4, kFlagAck, 100};
  h.options.timestamps = Timestamps{1, 2};
  const std::array<std::byte, 4> payload{};
  const auto good = build(h, payload);
  ASSERT_TRUE(parseSegment(kSrc, kDst, good));

  auto flipped = good;
  flipped[flipped.size() - 1] = ~flipped[flipped.size() - 1];
  // The data offset counts 32-bit words in the high four bits: 4 means 16 bytes, less than the
  // fixed header of 20, and 15 means 60, more than this segment holds.
  auto shortOffset = good;
  shortOffset[12] = std::byte(4 << 4);
  auto longOffset = good;
  longOffset[12] = std::byte(15 << 4);
  // One byte short of the fixed header.
  const std::vector<std::byte> truncated(good.begin(), good.begin() + 19);
  for (const auto& bytes : {flipped, shortOffset, longOffset, truncated}) EXPECT_FALSE(parseSegment(kSrc, kDst, bytes));
  EXPECT_FALSE(parseSegment(kSrc, base::Ipv4Address(240, 0, 0, 3), good)) << "the pseudo-header is covered";
}

TEST(TcpSegment, BrokenOptionsAreSkippedNotTrusted) {
  SegmentHeader h{1, 2, 3, 4, kFlagSyn, 100};
  h.options.mss = 1000;
  h.options.windowScale = 3;
  auto bytes = build(h, {});
  // MSS option claims a zero length: parsing stops there, the segment lives.
  bytes[21] = std::byte(0);
  // The checksum is computed with its own field as zero, and must be made right again here, or the
  // segment would be rejected for its checksum before the options mattered.
  bytes[16] = bytes[17] = std::byte(0);
  wire::Checksum sum;
  sum.addPseudoHeader(kSrc, kDst, kProtocolTcp, std::uint16_t(bytes.size()));
  sum.add(bytes);
  const std::uint16_t fixed = sum.finish();
  // Network order, high byte first.
  bytes[16] = std::byte(fixed >> 8);
  bytes[17] = std::byte(fixed);
  const auto got = parseSegment(kSrc, kDst, bytes);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->header.options.mss);
  // The window scale itself is intact but follows the broken option, so it is lost with it.
  EXPECT_FALSE(got->header.options.windowScale);
}

TEST(TcpSequence, ComparesAcrossTheWrap) {
  EXPECT_TRUE(seqLt(0xfffffff0, 0x10));
  EXPECT_TRUE(seqGt(0x10, 0xfffffff0));
  EXPECT_TRUE(seqLe(7, 7));
  EXPECT_FALSE(seqLt(0x10, 0xfffffff0));
  // positionOf gives the position of the first number, knowing that the second stands at the third
  // argument. The signed distance is taken modulo 2^32: 0x10 is 32 past 0xfffffff0, giving 1032,
  // and 0xffffffe0 is 16 before it, giving 984.
  EXPECT_EQ(positionOf(0x00000010, 0xfffffff0, 1000), 1032u);
  EXPECT_EQ(positionOf(0xffffffe0, 0xfffffff0, 1000), 984u);
}

// When first equals the insert position, each byte's value is its own place in the stream, so
// overlapping pieces agree and a misplaced byte shows up in the final comparison.
std::vector<std::byte> bytesFrom(std::uint8_t first, std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(first + i);
  return v;
}

TEST(TcpReceiveBuffer, ReassemblesAndReportsHolesNewestFirst) {
  ReceiveBuffer rb(64, 64);
  // insert returns true only when it makes in-order data available; byte 0 is still missing here,
  // so these three are just held.
  EXPECT_FALSE(rb.insert(10, bytesFrom(10, 5)));
  EXPECT_FALSE(rb.insert(30, bytesFrom(30, 5)));
  EXPECT_FALSE(rb.insert(20, bytesFrom(20, 5)));
  std::array<Range, 4> sack;
  ASSERT_EQ(rb.sackRanges(sack), 3u);
  EXPECT_EQ(sack[0].start, 20u);  // the latest first
  EXPECT_EQ(sack[1].start, 30u);
  EXPECT_EQ(sack[2].start, 10u);

  EXPECT_TRUE(rb.insert(0, bytesFrom(0, 12)));  // overlaps the first range
  // Bytes 0 to 11 meet the held range 10 to 14, so the next expected position jumps to 15, not 12.
  EXPECT_EQ(rb.next(), 15u);
  EXPECT_FALSE(rb.insert(60, bytesFrom(60, 10)));  // crosses the window: only 4 bytes kept
  // Bytes 15 to 59 close the remaining holes and reach the 4 bytes held at 60, which makes all 64
  // in order. The window is then 0 until the application reads.
  EXPECT_TRUE(rb.insert(15, bytesFrom(15, 45)));
  EXPECT_EQ(rb.next(), 64u);
  EXPECT_EQ(rb.window(), 0u);

  std::vector<std::byte> out(100);
  ASSERT_EQ(rb.read(out), 64u);
  out.resize(64);
  EXPECT_EQ(out, bytesFrom(0, 64));
  EXPECT_EQ(rb.window(), 64u);
}

TEST(TcpLossRecovery, DupAcksOrSackEvidenceStartRecovery) {
  // The arguments of onAck are the acknowledged position, whether the ACK is a duplicate, the end
  // of what was sent, and the segment size.
  constexpr std::size_t kMss = 100;
  LossRecovery plain;  // no SACK: three duplicate ACKs
  EXPECT_EQ(plain.onAck(0, true, 1000, kMss), LossRecovery::Transition::None);
  EXPECT_EQ(plain.onAck(0, true, 1000, kMss), LossRecovery::Transition::None);
  EXPECT_EQ(plain.onAck(0, true, 1000, kMss), LossRecovery::Transition::Entered);
  auto first = plain.nextRetransmission(0, 1000, kMss);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, 0u);
  plain.retransmitted(*first);
  // Once the first segment is marked as resent, nothing more is due without SACK until an ACK
  // moves forward.
  EXPECT_FALSE(plain.nextRetransmission(0, 1000, kMss));
  // Recovery lasts until everything sent before it began is acknowledged, here 1000. An ACK of 300
  // shows the next hole at 300, which is resent without waiting for further duplicates.
  EXPECT_EQ(plain.onAck(300, false, 1000, kMss), LossRecovery::Transition::None);  // partial ACK
  EXPECT_EQ(plain.nextRetransmission(300, 1000, kMss)->start, 300u);
  EXPECT_EQ(plain.onAck(1000, false, 1000, kMss), LossRecovery::Transition::Left);

  LossRecovery sack;
  sack.setSack(true);
  sack.addSack({200, 300}, 0, 1000);
  sack.addSack({400, 700}, 0, 1000);  // 400 bytes SACKed above the holes
  // A single duplicate ACK is enough, because the 400 bytes SACKed count as evidence of loss; the
  // blocks must therefore be added before onAck.
  EXPECT_EQ(sack.onAck(0, true, 1000, kMss), LossRecovery::Transition::Entered);
  std::vector<std::uint64_t> resent;
  while (auto r = sack.nextRetransmission(0, 1000, kMss)) {
    resent.push_back(r->start);
    // Marking each range moves the next call on to the following hole.
    sack.retransmitted(*r);
  }
  EXPECT_EQ(resent, (std::vector<std::uint64_t>{0, 100, 300}));  // the holes, not SACKed data
  // The 300 resent bytes plus the 300 at 700 to 999, which no SACK above them suggests are lost. A
  // hole counts once although it was sent twice.
  EXPECT_EQ(sack.pipe(0, 1000, kMss), 1000u - 400u);

  LossRecovery shortFlight;  // less than a segment outstanding: nothing past it is resent
  for (int i = 0; i < 3; ++i) (void)shortFlight.onAck(0, true, 50, kMss);
  const auto tail = shortFlight.nextRetransmission(0, 50, kMss);
  ASSERT_TRUE(tail);
  // The range is cut at the end of what was sent, 50, not at a full segment of 100.
  EXPECT_EQ(tail->end, 50u);
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
