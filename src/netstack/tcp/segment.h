// The TCP header view: parsing an inbound segment (checksum, offsets and
// options validated) and building an outbound header with its options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/address.h"
#include "netstack/tcp/sequence.h"

namespace halvirvpn::netstack::tcp {

inline constexpr std::uint8_t kFlagFin = 0x01;
inline constexpr std::uint8_t kFlagSyn = 0x02;
inline constexpr std::uint8_t kFlagRst = 0x04;
inline constexpr std::uint8_t kFlagPsh = 0x08;
inline constexpr std::uint8_t kFlagAck = 0x10;

inline constexpr std::size_t kMinHeaderSize = 20;
inline constexpr std::size_t kMaxHeaderSize = 60;
inline constexpr std::size_t kMaxSackBlocks = 4;
inline constexpr std::uint8_t kMaxWindowScale = 14;  // RFC 7323, 2.3
inline constexpr std::size_t kTimestampOptionSize = 12;  // with its two NOPs

struct SackBlock {
  Seq start = 0;
  Seq end = 0;
};

struct Timestamps {
  std::uint32_t value = 0;
  std::uint32_t echo = 0;
};

struct SegmentOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> windowScale;
  bool sackPermitted = false;
  std::optional<Timestamps> timestamps;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  std::size_t sackCount = 0;
};

struct SegmentHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  Seq seq = 0;
  Seq ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  SegmentOptions options;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

struct Segment {
  SegmentHeader header;
  std::span<const std::byte> payload;

  // Sequence space taken: payload plus one each for SYN and FIN.
  std::uint32_t length() const {
    return std::uint32_t(payload.size()) + (header.has(kFlagSyn) ? 1 : 0) + (header.has(kFlagFin) ? 1 : 0);
  }
};

// Nothing when the segment is truncated, has a bad data offset or a wrong
// checksum. Malformed options are skipped, as a receiver must tolerate them.
std::optional<Segment> parseSegment(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> bytes);

// Writes the header with its options into `out` and returns its length; the
// checksum covers the pseudo-header, the header and `payload`.
std::size_t buildHeader(std::span<std::byte, kMaxHeaderSize> out, const SegmentHeader& header, base::Ipv4Address src,
                        base::Ipv4Address dst, std::span<const std::byte> payload);

// Header length that buildHeader() will produce for these options.
std::size_t headerSize(const SegmentOptions& options);

}  // namespace halvirvpn::netstack::tcp
