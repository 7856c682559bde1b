// The UDP header (RFC 768): a validating read view and a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/address.h"

namespace halvirvpn::netstack::wire {

inline constexpr std::size_t kUdpHeaderSize = 8;

class UdpView {
 public:
  // A view of a datagram whose length field fits the segment and whose
  // checksum (when present: zero means none) verifies over the pseudo-header.
  static std::optional<UdpView> parse(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment);

  std::uint16_t sourcePort() const;
  std::uint16_t destinationPort() const;
  std::span<const std::byte> payload() const { return datagram_.subspan(kUdpHeaderSize); }

 private:
  explicit UdpView(std::span<const std::byte> datagram) : datagram_(datagram) {}
  std::span<const std::byte> datagram_;  // exactly the length field
};

// Writes the 8-byte header for `payload`, checksum included, into `out`.
void writeUdpHeader(std::span<std::byte> out, base::Ipv4Address src, std::uint16_t srcPort, base::Ipv4Address dst,
                    std::uint16_t dstPort, std::span<const std::byte> payload);

}  // namespace halvirvpn::netstack::wire
