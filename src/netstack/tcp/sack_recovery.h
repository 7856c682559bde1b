// Loss recovery driven by duplicate ACKs and SACK blocks (RFC 6675), with
// NewReno's partial-ACK rule (RFC 6582) standing in when the peer has no SACK.
// Works in 64-bit stream positions; the connection maps sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "netstack/tcp/range_set.h"

namespace halvirvpn::netstack::tcp {

inline constexpr std::size_t kDupThresh = 3;

class LossRecovery {
 public:
  enum class Transition { None, Entered, Left };

  void setSack(bool on) { sack_ = on; }
  bool active() const { return active_; }

  // Records one SACK block reported by the peer, clipped to (una, max).
  void addSack(Range block, std::uint64_t una, std::uint64_t max);
  // Processes an ACK for `una`; `duplicate` per RFC 5681's definition.
  Transition onAck(std::uint64_t una, bool duplicate, std::uint64_t sndNxt, std::size_t mss);
  // The next range below sndNxt to retransmit while recovering, if any.
  std::optional<Range> nextRetransmission(std::uint64_t una, std::uint64_t sndNxt, std::size_t mss) const;
  void retransmitted(const Range& r) { highRxt_ = r.end; }
  // Bytes believed in the network (RFC 6675's pipe).
  std::size_t pipe(std::uint64_t una, std::uint64_t sndNxt, std::size_t mss) const;
  // A retransmission timeout voids recovery and what the peer reported.
  void reset();

 private:
  std::uint64_t lossBoundary(std::uint64_t una, std::size_t mss) const;

  bool sack_ = false;
  bool active_ = false;
  RangeSet sacked_;  // above una
  std::size_t dupAcks_ = 0;
  std::uint64_t recoveryPoint_ = 0;
  std::uint64_t highRxt_ = 0;
};

}  // namespace halvirvpn::netstack::tcp
