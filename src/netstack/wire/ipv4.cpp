/*
 * Validates a received IPv4 packet once, then reads its fields straight from the bytes on demand;
 * the writer builds the reverse, a header without options. The accessors check no bounds
 * themselves and rely on parse() having proved that a full header is there. A view borrows the
 * caller's bytes, so they must outlive it.
 */
#include "netstack/wire/ipv4.h"

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace halvirvpn::netstack::wire {
namespace {

constexpr std::uint16_t kFlagDontFragment = 0x4000;
constexpr std::uint16_t kFlagMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;
constexpr std::size_t kOffsetUnitBytes = 8;

}  // namespace

std::optional<Ipv4View> Ipv4View::parse(std::span<const std::byte> bytes) {
  if (bytes.size() < kIpv4HeaderSize) return std::nullopt;
  auto first = std::uint8_t(bytes[0]);
  if (first >> 4 != 4) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, four of them
  // options.
  std::size_t headerLength = std::size_t(first & 0x0f) * 4;
  std::size_t totalLength = load16(&bytes[2]);
  // Establishes 20 <= headerLength <= totalLength <= bytes.size(), which keeps both first() calls
  // below and payload() in range.
  if (headerLength < kIpv4HeaderSize || totalLength < headerLength || totalLength > bytes.size()) return std::nullopt;
  Checksum sum;
  sum.add(bytes.first(headerLength));
  if (!sum.verifies()) return std::nullopt;
  return Ipv4View(bytes.first(totalLength), headerLength);
}

std::uint16_t Ipv4View::id() const { return load16(&packet_[4]); }
bool Ipv4View::dontFragment() const { return load16(&packet_[6]) & kFlagDontFragment; }
bool Ipv4View::moreFragments() const { return load16(&packet_[6]) & kFlagMoreFragments; }
// A stored value of 185 means byte 185 * 8 = 1480.
std::size_t Ipv4View::fragmentOffset() const { return std::size_t(load16(&packet_[6]) & kOffsetMask) * kOffsetUnitBytes; }
std::uint8_t Ipv4View::protocol() const { return std::uint8_t(packet_[9]); }
base::Ipv4Address Ipv4View::source() const { return base::Ipv4Address(load32(&packet_[12])); }
base::Ipv4Address Ipv4View::destination() const { return base::Ipv4Address(load32(&packet_[16])); }

void writeIpv4Header(std::span<std::byte> out, const Ipv4Fields& f) {
  std::byte* p = out.data();
  p[0] = std::byte(0x45);
  p[1] = std::byte(0);
  store16(p + 2, f.totalLength);
  store16(p + 4, f.id);
  // The reverse of fragmentOffset(): 1480 is stored as 185. A remainder below 8 would be lost, and
  // the mask keeps the offset out of the flag bits.
  std::uint16_t flags = std::uint16_t(f.fragmentOffset / kOffsetUnitBytes) & kOffsetMask;
  if (f.dontFragment) flags |= kFlagDontFragment;
  if (f.moreFragments) flags |= kFlagMoreFragments;
  store16(p + 6, flags);
  p[8] = std::byte(f.ttl);
  p[9] = std::byte(f.protocol);
  // The checksum field counts as zero in its own sum, so it is cleared first and filled in last.
  store16(p + 10, 0);
  store32(p + 12, f.source.value());
  store32(p + 16, f.destination.value());
  Checksum sum;
  sum.add(out.first(kIpv4HeaderSize));
  store16(p + 10, sum.finish());
}

}  // namespace halvirvpn::netstack::wire
