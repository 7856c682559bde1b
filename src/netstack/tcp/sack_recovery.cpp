#include "netstack/tcp/sack_recovery.h"

#include <algorithm>

namespace halvirvpn::netstack::tcp {

void LossRecovery::addSack(Range r, std::uint64_t una, std::uint64_t max) {
  r.start = std::max(r.start, una);
  r.end = std::min(r.end, max);
  if (r.end <= r.start) return;
  sacked_.add(r);
}

LossRecovery::Transition LossRecovery::onAck(std::uint64_t una, bool duplicate, std::uint64_t sndNxt,
                                             std::size_t mss) {
  // A cumulative ACK covers whole SACKed ranges: the receiver acknowledges
  // everything contiguous.
  sacked_.dropBelow(una);
  highRxt_ = std::max(highRxt_, una);

  // A partial ACK also resets the count: the segment now at una is then
  // taken as lost by lossBoundary().
  dupAcks_ = duplicate ? dupAcks_ + 1 : 0;
  if (active_ && una >= recoveryPoint_) {
    active_ = false;
    return Transition::Left;
  }
  if (!active_ && sndNxt > una && (dupAcks_ >= kDupThresh || lossBoundary(una, mss) > una)) {
    active_ = true;
    recoveryPoint_ = sndNxt;
    highRxt_ = una;
    return Transition::Entered;
  }
  return Transition::None;
}

// Everything not SACKed below the returned position counts as lost: more
// than (DupThresh - 1) segments' worth of data was SACKed above it, or in
// recovery without that evidence, the segment at una.
std::uint64_t LossRecovery::lossBoundary(std::uint64_t una, std::size_t mss) const {
  std::size_t above = 0;
  const auto& ranges = sacked_.ranges();
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    above += std::size_t(it->end - it->start);
    if (above > (kDupThresh - 1) * mss) return it->start;
  }
  return active_ || dupAcks_ >= kDupThresh ? una + mss : una;
}

std::optional<Range> LossRecovery::nextRetransmission(std::uint64_t una, std::uint64_t sndNxt,
                                                      std::size_t mss) const {
  if (!active_) return std::nullopt;
  const std::uint64_t boundary = std::min(lossBoundary(una, mss), sndNxt);
  std::uint64_t pos = std::max(highRxt_, una);
  for (const Range& r : sacked_.ranges()) {
    if (r.end <= pos) continue;
    if (r.start <= pos) {
      pos = r.end;
      continue;
    }
    if (pos >= boundary) return std::nullopt;
    return Range{pos, std::min({r.start, boundary, pos + mss})};
  }
  if (pos >= boundary) return std::nullopt;
  return Range{pos, std::min(boundary, pos + mss)};
}

std::size_t LossRecovery::pipe(std::uint64_t una, std::uint64_t sndNxt, std::size_t mss) const {
  const std::size_t outstanding = std::size_t(sndNxt - una);
  std::size_t gone = sack_ ? sacked_.bytes() : std::min(dupAcks_ * mss, outstanding);
  if (active_) {
    // Holes below the loss boundary that were not yet retransmitted.
    const std::uint64_t boundary = std::min(lossBoundary(una, mss), sndNxt);
    std::uint64_t pos = std::max(highRxt_, una);
    for (const Range& r : sacked_.ranges()) {
      if (pos >= boundary) break;
      if (r.end <= pos) continue;
      if (r.start > pos) gone += std::size_t(std::min(r.start, boundary) - pos);
      pos = std::max(pos, r.end);
    }
    if (pos < boundary) gone += std::size_t(boundary - pos);
  }
  return outstanding - std::min(gone, outstanding);
}

void LossRecovery::reset() {
  active_ = false;
  sacked_.clear();
  dupAcks_ = 0;
  highRxt_ = 0;
}

}  // namespace halvirvpn::netstack::tcp
