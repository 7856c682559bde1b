// The few fields of an IP header the engine reads (version, length, the two
// addresses), for IPv4 and IPv6 alike: a view over the packet's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvirvpn::wireguard {

class IpHeader {
 public:
  static constexpr std::size_t kIpv4Size = 20;  // without options
  static constexpr std::size_t kIpv6Size = 40;

  // A view when `packet` starts with a whole IPv4 or IPv6 header.
  static std::optional<IpHeader> of(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
      case 4:
        if (packet.size() < kIpv4Size) return std::nullopt;
        return IpHeader(packet, false);
      case 6:
        if (packet.size() < kIpv6Size) return std::nullopt;
        return IpHeader(packet, true);
      default:
        return std::nullopt;
    }
  }

  std::size_t headerSize() const { return v6_ ? kIpv6Size : kIpv4Size; }
  // The packet's length as the header gives it (IPv6: header and payload).
  std::size_t totalLength() const {
    return v6_ ? kIpv6Size + read16(kIpv6PayloadLength) : read16(kIpv4TotalLength);
  }
  // 4 or 16 bytes.
  std::span<const std::uint8_t> source() const {
    return v6_ ? bytes_.subspan(kIpv6Source, 16) : bytes_.subspan(kIpv4Source, 4);
  }
  std::span<const std::uint8_t> destination() const {
    return v6_ ? bytes_.subspan(kIpv6Destination, 16) : bytes_.subspan(kIpv4Destination, 4);
  }

 private:
  static constexpr std::size_t kIpv4TotalLength = 2;
  static constexpr std::size_t kIpv4Source = 12;
  static constexpr std::size_t kIpv4Destination = 16;
  static constexpr std::size_t kIpv6PayloadLength = 4;
  static constexpr std::size_t kIpv6Source = 8;
  static constexpr std::size_t kIpv6Destination = 24;

  IpHeader(std::span<const std::uint8_t> bytes, bool v6) : bytes_(bytes), v6_(v6) {}
  std::size_t read16(std::size_t at) const { return std::size_t{bytes_[at]} << 8 | bytes_[at + 1]; }

  std::span<const std::uint8_t> bytes_;
  bool v6_;
};

}  // namespace halvirvpn::wireguard
