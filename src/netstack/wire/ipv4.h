// The IPv4 header (RFC 791): a validating read view and a writer. Options are
// accepted on input and skipped; we never send any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/address.h"

namespace halvirvpn::netstack::wire {

inline constexpr std::size_t kIpv4HeaderSize = 20;  // without options
inline constexpr std::size_t kIpv4MaxPacketSize = 65535;
inline constexpr std::size_t kIpv4MinimumMtu = 68;  // every IPv4 module forwards this much unfragmented
inline constexpr std::uint8_t kIpv4DefaultTtl = 64;

class Ipv4View {
 public:
  // A view of a well-formed packet: version 4, a header length within the
  // packet, a total length within the bytes given (longer link padding is cut
  // off) and a correct header checksum; nullopt otherwise.
  static std::optional<Ipv4View> parse(std::span<const std::byte> bytes);

  std::size_t headerLength() const { return headerLength_; }
  std::uint16_t id() const;
  bool dontFragment() const;
  bool moreFragments() const;
  std::size_t fragmentOffset() const;  // in bytes
  bool isFragment() const { return moreFragments() || fragmentOffset() != 0; }
  std::uint8_t protocol() const;
  base::Ipv4Address source() const;
  base::Ipv4Address destination() const;
  std::span<const std::byte> payload() const { return packet_.subspan(headerLength_); }
  std::span<const std::byte> packet() const { return packet_; }

 private:
  Ipv4View(std::span<const std::byte> packet, std::size_t headerLength)
      : packet_(packet), headerLength_(headerLength) {}

  std::span<const std::byte> packet_;  // exactly the total length
  std::size_t headerLength_;
};

struct Ipv4Fields {
  base::Ipv4Address source;
  base::Ipv4Address destination;
  std::uint8_t protocol = 0;
  std::uint16_t id = 0;
  std::uint16_t totalLength = 0;
  std::size_t fragmentOffset = 0;  // bytes, a multiple of 8
  bool moreFragments = false;
  bool dontFragment = false;
  std::uint8_t ttl = kIpv4DefaultTtl;
};

// Writes a 20-byte header, checksum included, to the start of `out`.
void writeIpv4Header(std::span<std::byte> out, const Ipv4Fields& fields);

}  // namespace halvirvpn::netstack::wire
