// The Internet checksum (RFC 1071), accumulated over several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/address.h"

namespace halvirvpn::netstack::wire {

class Checksum {
 public:
  // Adds bytes as if they followed everything added so far (odd lengths are
  // carried over to the next piece correctly).
  void add(std::span<const std::byte> data) {
    std::size_t i = 0;
    if (odd_ && !data.empty()) {
      sum_ += std::uint32_t(data[0]);
      odd_ = false;
      i = 1;
    }
    for (; i + 1 < data.size(); i += 2) sum_ += std::uint32_t(data[i]) << 8 | std::uint32_t(data[i + 1]);
    if (i < data.size()) {
      sum_ += std::uint32_t(data[i]) << 8;
      odd_ = true;
    }
    fold();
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
  std::uint16_t finish() const { return std::uint16_t(~sum16()); }
  // True when the data added includes a stored checksum and verifies.
  bool verifies() const { return sum16() == 0xffff; }

 private:
  void fold() {
    while (sum_ >> 16) sum_ = (sum_ & 0xffff) + (sum_ >> 16);
  }
  std::uint16_t sum16() const { return std::uint16_t(sum_); }

  std::uint32_t sum_ = 0;
  bool odd_ = false;
};

}  // namespace halvirvpn::netstack::wire
