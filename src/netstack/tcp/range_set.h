// Sorted, disjoint ranges of stream positions: the receiver's out-of-order
// data and the sender's SACK scoreboard. Bounded, as a peer chooses them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvirvpn::netstack::tcp {

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

class RangeSet {
 public:
  static constexpr std::size_t kMaxRanges = 64;

  const std::vector<Range>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  std::size_t bytes() const { return bytes_; }
  bool full() const { return ranges_.size() >= kMaxRanges; }

  // Merges `r` with what it overlaps or touches; false when it would need a
  // new entry and the set is full.
  bool add(Range r) {
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), r.start,
                                  [](const Range& x, std::uint64_t s) { return x.end < s; });
    auto last = first;
    while (last != ranges_.end() && last->start <= r.end) {
      r.start = std::min(r.start, last->start);
      r.end = std::max(r.end, last->end);
      ++last;
    }
    if (first == last && full()) return false;
    for (auto it = first; it != last; ++it) bytes_ -= std::size_t(it->end - it->start);
    first = ranges_.erase(first, last);
    ranges_.insert(first, r);
    bytes_ += std::size_t(r.end - r.start);
    return true;
  }
  // Forgets everything below `pos`; returns the end of a range that
  // started at or below it (or `pos`).
  std::uint64_t dropBelow(std::uint64_t pos) {
    std::uint64_t reached = pos;
    auto covered = std::find_if(ranges_.begin(), ranges_.end(), [pos](const Range& r) { return r.start > pos; });
    for (auto it = ranges_.begin(); it != covered; ++it) {
      reached = std::max(reached, it->end);
      bytes_ -= std::size_t(it->end - it->start);
    }
    ranges_.erase(ranges_.begin(), covered);
    return reached;
  }
  void clear() {
    ranges_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<Range> ranges_;
  std::size_t bytes_ = 0;
};

}  // namespace halvirvpn::netstack::tcp
