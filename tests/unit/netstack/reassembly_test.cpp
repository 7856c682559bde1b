/*
 * Feeds hand-built IPv4 fragments to a Reassembler and checks when a datagram comes out. Each
 * fragment is a complete packet cut from a known byte pattern, and an add returns a value when it
 * completes the datagram and nothing before that. The tests use a new Reassembler per order or
 * case, so no half-built datagram carries over.
 */
#include "netstack/reassembly.h"

#include <gtest/gtest.h>

#include <numeric>

#include "test_packets.h"

namespace halvirvpn::netstack {
namespace {

constexpr base::Ipv4Address kSrc(10, 0, 0, 1), kDst(10, 0, 0, 2);

// One fragment of a UDP datagram with id `id`: payload bytes [offset, offset + size) of `whole`.
Packet fragment(std::span<const std::byte> whole, std::size_t offset, std::size_t size, bool more,
                std::uint16_t id = 9) {
  Packet packet(wire::kIpv4HeaderSize + size);
  wire::writeIpv4Header(packet, {kSrc, kDst, kProtocolUdp, id, std::uint16_t(packet.size()), offset, more});
  std::copy_n(whole.begin() + std::ptrdiff_t(offset), size, packet.begin() + wire::kIpv4HeaderSize);
  return packet;
}

// Ipv4View reads from `packet`, so the packet must outlive the call.
std::optional<Packet> add(Reassembler& r, const Packet& packet) {
  auto view = wire::Ipv4View::parse(packet);
  EXPECT_TRUE(view);
  return r.add(*view);
}

// The step 7 is odd, so values repeat only after 256 bytes: in a shorter sample a misplaced byte
// always shows.
std::vector<std::byte> sample(std::size_t size) {
  std::vector<std::byte> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = std::byte(i * 7 + 3);
  return data;
}

TEST(Reassembler, CompletesInAnyOrderWithRepeats) {
  auto whole = sample(100);
  std::vector<Packet> parts{fragment(whole, 0, 40, true), fragment(whole, 40, 40, true),
                            fragment(whole, 80, 20, false)};
  // Repeats come before the last missing piece, so each order completes exactly at its final add.
  const std::vector<std::vector<int>> orders{{0, 1, 2}, {2, 1, 0}, {1, 1, 2, 0}, {2, 0, 0, 1}};
  for (const auto& order : orders) {
    Reassembler r;
    std::optional<Packet> result;
    for (std::size_t i = 0; i < order.size(); ++i) {
      result = add(r, parts[std::size_t(order[i])]);
      if (i + 1 < order.size()) {
        EXPECT_FALSE(result);
      }
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, whole);
  }
}

TEST(Reassembler, DropsContradictoryDatagrams) {
  auto whole = sample(100);
  auto other = sample(101);
  // Both samples share their first 100 bytes; byte 45 lies in [40, 80), so that fragment differs
  // in content alone.
  other[45] ^= std::byte(0xff);
  struct Case {
    const char* name;
    std::vector<Packet> parts;
  };
  const Case cases[] = {
      {"partial overlap", {fragment(whole, 0, 48, true), fragment(whole, 40, 40, true), fragment(whole, 80, 20, false)}},
      {"same range, other bytes", {fragment(whole, 40, 40, true), fragment(other, 40, 40, true),
                                   fragment(whole, 0, 40, true), fragment(whole, 80, 20, false)}},
      {"two different ends", {fragment(whole, 80, 20, false), fragment(whole, 0, 88, false),
                              fragment(whole, 0, 80, true)}},
      {"data past the end", {fragment(whole, 40, 40, true), fragment(whole, 0, 40, false)}},
      {"middle fragment off the 8-byte grid", {fragment(whole, 0, 41, true), fragment(whole, 41, 59, false)}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    for (const auto& part : c.parts) EXPECT_FALSE(add(r, part)) << c.name;
  }
}

TEST(Reassembler, KeepsABoundedNumberOfDatagrams) {
  auto whole = sample(16);
  Reassembler r;
  // The first fragment of datagram 0 is evicted by the later ones.
  for (std::uint16_t id = 0; id <= Reassembler::kMaxDatagrams; ++id) EXPECT_FALSE(add(r, fragment(whole, 0, 8, true, id)));
  // One datagram more than the limit was started, so exactly one had to go: 1 still completes,
  // while 0 has lost its first half.
  EXPECT_TRUE(add(r, fragment(whole, 8, 8, false, 1)));
  EXPECT_FALSE(add(r, fragment(whole, 8, 8, false, 0)));
}

}  // namespace
}  // namespace halvirvpn::netstack
