/*
 * Stores arriving stream bytes at their own positions in one ring, so data held beyond a hole
 * stays put when the hole fills. insert() either advances next_ or records an out-of-order range,
 * read() consumes from the front, and sackRanges() reports the ranges still waiting.
 */
#include "netstack/tcp/receive_buffer.h"

#include <algorithm>

namespace halvirvpn::netstack::tcp {
bool ReceiveBuffer::insert(std::uint64_t pos, std::span<const std::byte> data) {
  std::uint64_t start = std::max(pos, next_);
  const std::uint64_t end = std::min(pos + data.size(), windowEnd());
  if (end <= start) return false;
  // In-order data needs no range slot, so it is taken even when the set is full.
  if (start > next_ && ranges_.full()) return false;
  if (!ring_.reserve(end)) return false;
  ring_.store(start, data.subspan(std::size_t(start - pos), std::size_t(end - start)));
  if (start > next_) {
    if (ranges_.add({start, end})) latest_ = start;
    return false;
  }
  next_ = ranges_.dropBelow(end);
  return true;
}

std::size_t ReceiveBuffer::read(std::span<std::byte> out) {
  const std::size_t n = std::min(out.size(), readable());
  ring_.load(ring_.begin(), out.first(n));
  ring_.discardTo(ring_.begin() + n);
  return n;
}

std::size_t ReceiveBuffer::sackRanges(std::span<Range> out) const {
  std::size_t n = 0;
  const Range* latest = nullptr;
  // latest_ can be stale once its range has joined the in-order data; then nothing matches and the
  // loop below alone fills `out`.
  for (const Range& r : ranges_.ranges())
    if (r.start <= latest_ && latest_ < r.end) latest = &r;
  if (latest != nullptr && n < out.size()) out[n++] = *latest;
  const auto& all = ranges_.ranges();
  for (auto it = all.rbegin(); it != all.rend() && n < out.size(); ++it)
    if (&*it != latest) out[n++] = *it;
  return n;
}

void ReceiveBuffer::release() {
  ranges_.clear();
  ring_.discardTo(next_);
  ring_.release();
}

}  // namespace halvirvpn::netstack::tcp
