// Received stream bytes: the in-order part waiting for the reader, and
// out-of-order ranges kept in place until the holes before them fill. The
// out-of-order ranges are what SACK blocks report. Its capacity starts at an
// initial size and grows, when the owner says so, up to a maximum; it never
// shrinks, so the right edge of the window never moves left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/tcp/byte_ring.h"
#include "netstack/tcp/range_set.h"

namespace halvirvpn::netstack::tcp {

class ReceiveBuffer {
 public:
  ReceiveBuffer(std::size_t initial, std::size_t maximum) : ring_(std::min(initial, maximum)), maximum_(maximum) {}

  std::size_t capacity() const { return ring_.limit(); }
  std::size_t maximum() const { return maximum_; }
  // Raises the capacity towards `capacity`, never past the maximum.
  void growTo(std::size_t capacity) { ring_.setLimit(std::clamp(capacity, ring_.limit(), maximum_)); }
  // Position of the next in-order byte expected.
  std::uint64_t next() const { return next_; }
  std::size_t readable() const { return std::size_t(next_ - ring_.begin()); }
  // Room beyond next(): what the advertised window may offer.
  std::size_t window() const { return capacity() - readable(); }
  // Right edge of the window: never moves left.
  std::uint64_t windowEnd() const { return ring_.begin() + capacity(); }

  // Keeps what of `data` (starting at `pos`) lies inside the window and is
  // new. Returns true when next() moved.
  bool insert(std::uint64_t pos, std::span<const std::byte> data);
  std::size_t read(std::span<std::byte> out);

  // Out-of-order ranges, the one most recently added to first (RFC 2018, 4).
  std::size_t sackRanges(std::span<Range> out) const;
  bool hasOutOfOrder() const { return !ranges_.empty(); }
  std::size_t storageBytes() const { return ring_.storageBytes(); }
  // Drops what is unread and frees the storage; positions and the window stay.
  void release();

 private:
  ByteRing ring_;
  const std::size_t maximum_;
  std::uint64_t next_ = 0;
  RangeSet ranges_;  // all above next_
  std::uint64_t latest_ = 0;   // a position inside the range last added to
};

}  // namespace halvirvpn::netstack::tcp
