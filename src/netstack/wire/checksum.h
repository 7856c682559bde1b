// The Internet checksum (RFC 1071), accumulated over several pieces.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/address.h"

namespace halvirvpn::netstack::wire {

class Checksum {
 public:
  // Adds bytes as if they followed everything added so far (a piece that
  // starts at an odd offset counts with its bytes swapped, RFC 1071 2(B)).
  void add(std::span<const std::byte> data) {
    const std::uint16_t piece = bigEndianSum(data);
    addFolded(odd_ ? std::uint16_t(piece << 8 | piece >> 8) : piece);
    if (data.size() % 2 == 1) odd_ = !odd_;
  }
  void add16(std::uint16_t v) {
    std::byte b[2] = {std::byte(v >> 8), std::byte(v)};
    add(b);
  }
  void add32(std::uint32_t v) {
    add16(std::uint16_t(v >> 16));
    add16(std::uint16_t(v));
  }
  // The TCP / UDP pseudo-header.
  void addPseudoHeader(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t protocol, std::uint16_t length) {
    add32(src.value());
    add32(dst.value());
    add16(protocol);
    add16(length);
  }
  // The value to store in a header (complement of the sum).
  std::uint16_t finish() const { return std::uint16_t(~sum_); }
  // True when the data added includes a stored checksum and verifies.
  bool verifies() const { return sum_ == 0xffff; }

 private:
  // The ones' complement sum of `data` as big-endian 16-bit words (a last odd
  // byte padded with zero). The sum is independent of byte order up to one
  // final swap, so it is taken in the machine's order: sixteen bytes a step
  // as the 32-bit halves of two 8-byte words, into two independent 64-bit
  // totals that cannot overflow below 32 GiB (a packet is at most 64 KiB),
  // then four bytes at a time.
  static std::uint16_t bigEndianSum(std::span<const std::byte> data) {
    constexpr std::uint64_t kLow = 0xffffffff;
    const std::byte* p = data.data();
    std::uint64_t a = 0, b = 0;
    std::size_t i = 0;
    for (; i + 16 <= data.size(); i += 16) {
      std::uint64_t first, second;
      std::memcpy(&first, p + i, 8);
      std::memcpy(&second, p + i + 8, 8);
      a += (first & kLow) + (first >> 32);
      b += (second & kLow) + (second >> 32);
    }
    std::uint64_t total = (a & kLow) + (a >> 32) + (b & kLow) + (b >> 32);
    for (; i + 4 <= data.size(); i += 4) {
      std::uint32_t word;
      std::memcpy(&word, p + i, 4);
      total += word;
    }
    if (i < data.size()) {
      std::byte tail[4] = {};
      std::memcpy(tail, p + i, data.size() - i);
      std::uint32_t word;
      std::memcpy(&word, tail, 4);
      total += word;
    }
    while (total >> 16) total = (total & 0xffff) + (total >> 16);
    const auto sum = std::uint16_t(total);
    if constexpr (std::endian::native == std::endian::little) return std::uint16_t(sum << 8 | sum >> 8);
    return sum;
  }

  void addFolded(std::uint16_t v) {
    const std::uint32_t sum = std::uint32_t(sum_) + v;
    sum_ = std::uint16_t((sum & 0xffff) + (sum >> 16));
  }

  std::uint16_t sum_ = 0;
  bool odd_ = false;
};

}  // namespace halvirvpn::netstack::wire
