/*
 * Checks the checksum code and the IPv4 and UDP header code. The running checksum is compared with
 * a plain reference sum over the same bytes, the IPv4 parser and writer with one fixed header, and
 * the UDP parser with a segment that the UDP writer made. The refusal cases start from a valid
 * packet and damage a copy of it.
 */
#include <gtest/gtest.h>

#include <random>

#include "netstack/wire/checksum.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/udp.h"
#include "test_packets.h"

namespace halvirvpn::netstack {
namespace {

using testing::bytesOf;

std::vector<std::byte> hex(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

// A header with a known checksum (0xb861), then 0x5f payload bytes.
std::vector<std::byte> knownPacket() {
  auto p = hex({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0,
                0xa8, 0x00, 0xc7});
  p.resize(0x73, std::byte(0xaa));
  return p;
}

// RFC 1071 word by word: big-endian 16-bit words, a last odd byte padded.
std::uint16_t referenceSum(std::span<const std::byte> data) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const auto low = i + 1 < data.size() ? std::uint64_t(data[i + 1]) : 0;
    // A single byte 0x01 counts as the word 0x0100, so its final result is 0xfeff.
    sum += std::uint64_t(data[i]) << 8 | low;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

// Any split into pieces, at even or odd offsets, sums as the whole; long
// runs of 0xff bytes show a total that overflows its accumulator.
TEST(Checksum, PiecesAtAnyOffsetSumAsTheWhole) {
  // The fixed seed gives the same data and the same pieces on every run.
  std::mt19937 random(7);
  struct Case {
    std::size_t size;
    bool allOnes;
  };
  // 300000 bytes of 0xff are 150000 words of 0xffff, which add up to 9830250000 and so pass the
  // range of 32 bits.
  for (const Case c : {Case{0, false}, Case{1, false}, Case{3, true}, Case{1500, false}, Case{65535, true},
                       Case{300000, true}, Case{300001, false}}) {
    std::vector<std::byte> data(c.size, std::byte(0xff));
    if (!c.allOnes) for (auto& b : data) b = std::byte(random());
    for (std::size_t maxPiece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(1) << 20}) {
      wire::Checksum sum;
      for (std::size_t at = 0; at < data.size();) {
        // A piece has at least one byte, so the loop always advances, and never more than what is
        // left. Odd pieces make the next one start in the middle of a 16-bit word.
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + random() % maxPiece);
        sum.add(std::span(data).subspan(at, n));
        at += n;
      }
      EXPECT_EQ(sum.finish(), referenceSum(data)) << c.size << " bytes in pieces of up to " << maxPiece;
    }
  }
}

TEST(Ipv4View, ParsesKnownHeaderAndWriterReproducesIt) {
  auto packet = knownPacket();
  packet.push_back(std::byte(0));  // link padding is cut off
  auto view = wire::Ipv4View::parse(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->packet().size(), 0x73u);
  EXPECT_EQ(view->protocol(), 17);
  EXPECT_EQ(view->source(), base::Ipv4Address(192, 168, 0, 1));
  EXPECT_EQ(view->destination(), base::Ipv4Address(192, 168, 0, 199));
  EXPECT_TRUE(view->dontFragment());
  EXPECT_FALSE(view->isFragment());

  std::vector<std::byte> header(20);
  wire::writeIpv4Header(header, {view->source(), view->destination(), 17, 0, 0x73, 0, false, true, 64});
  // Only the 20 header bytes are compared, checksum included; the temporary packet lives until the
  // end of this expression.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), knownPacket().begin()));
}

TEST(Ipv4View, RefusesMalformedHeaders) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> damage;
  };
  // The lengths are chosen just past a limit: 0x72 bytes for a stated 0x73, a total of 16 below
  // the 20-byte header, and 0x4f, which states a 60-byte header in a total of 48.
  const Case cases[] = {
      {"too short", [](auto& p) { p.resize(19); }},
      {"version 6", [](auto& p) { p[0] = std::byte(0x65); }},
      {"header length below 20", [](auto& p) { p[0] = std::byte(0x44); }},
      {"total length beyond the bytes", [](auto& p) { p.resize(0x72); }},
      {"total length inside the header", [](auto& p) { p[3] = std::byte(0x10); }},
      {"bad checksum", [](auto& p) { p[11] = std::byte(0x62); }},
      {"header length beyond total", [](auto& p) { p[0] = std::byte(0x4f); p[3] = std::byte(0x30); }},
  };
  for (const auto& c : cases) {
    auto packet = knownPacket();
    c.damage(packet);
    EXPECT_FALSE(wire::Ipv4View::parse(packet)) << c.name;
  }
}

TEST(UdpView, ChecksIdentityAndLength) {
  base::Ipv4Address a(10, 0, 0, 1), b(10, 0, 0, 2);
  auto payload = bytesOf("hello");
  std::vector<std::byte> segment(8);
  wire::writeUdpHeader(segment, a, 1000, b, 53, payload);
  segment.insert(segment.end(), payload.begin(), payload.end());

  auto view = wire::UdpView::parse(a, b, segment);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sourcePort(), 1000);
  EXPECT_EQ(view->destinationPort(), 53);
  EXPECT_EQ(view->payload().size(), 5u);

  // The pseudo-header binds the addresses: another destination fails.
  EXPECT_FALSE(wire::UdpView::parse(a, base::Ipv4Address(10, 0, 0, 3), segment));
  auto corrupt = segment;
  corrupt.back() ^= std::byte(1);
  EXPECT_FALSE(wire::UdpView::parse(a, b, corrupt));
  auto longLength = segment;
  // Byte 5 is the low byte of the length field: it now states 14, while the segment has 8 + 5 = 13
  // bytes.
  longLength[5] = std::byte(14);
  EXPECT_FALSE(wire::UdpView::parse(a, b, longLength));
  auto unchecked = corrupt;  // zero: the sender computed no checksum
  // Bytes 6 and 7 are the checksum. The payload is still the corrupted one refused above, so
  // acceptance shows that the sum is not checked.
  unchecked[6] = unchecked[7] = std::byte(0);
  EXPECT_TRUE(wire::UdpView::parse(a, b, unchecked));
}

}  // namespace
}  // namespace halvirvpn::netstack
