/*
 * Collects the fragments of a datagram until they cover it without a gap, then returns the joined
 * payload. Under one mutex, each fragment first expires old datagrams, then has its bounds
 * checked, finds or starts its datagram and is placed. A fragment that contradicts what is held
 * discards the whole datagram.
 */
#include "netstack/reassembly.h"

#include <algorithm>

namespace halvirvpn::netstack {
namespace {

constexpr std::size_t kFragmentUnitBytes = 8;
constexpr std::size_t kMaxPayloadBytes = wire::kIpv4MaxPacketSize - wire::kIpv4HeaderSize;

}  // namespace

std::optional<Packet> Reassembler::add(const wire::Ipv4View& fragment) {
  auto now = std::chrono::steady_clock::now();
  Key key{fragment.source(), fragment.destination(), fragment.protocol(), fragment.id()};
  auto data = fragment.payload();
  std::size_t offset = fragment.fragmentOffset();
  bool last = !fragment.moreFragments();

  std::lock_guard lock(mu_);
  expire(now);
  auto it = std::find_if(datagrams_.begin(), datagrams_.end(), [&](const Datagram& d) { return d.key == key; });
  // Only the last fragment may end off the 8-byte grid, and nothing may reach past the largest datagram.
  if ((!last && data.size() % kFragmentUnitBytes != 0) || offset + data.size() > kMaxPayloadBytes) {
    if (it != datagrams_.end()) drop(it);
    return std::nullopt;
  }
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= kMaxDatagrams) drop(datagrams_.begin());
    datagrams_.push_back(Datagram{key, now, {}, {}, {}});
    it = std::prev(datagrams_.end());
  }
  while (bufferedBytes_ + data.size() > kMaxBufferedBytes && datagrams_.begin() != it) drop(datagrams_.begin());
  if (bufferedBytes_ + data.size() > kMaxBufferedBytes) {
    drop(it);
    return std::nullopt;
  }

  // place() changes the size only when it accepts a fragment, so a refusal leaves nothing to
  // count.
  std::size_t before = it->payload.size();
  if (!place(*it, offset, data, last)) {
    drop(it);
    return std::nullopt;
  }
  bufferedBytes_ += it->payload.size() - before;
  if (!complete(*it)) return std::nullopt;
  Packet payload = std::move(it->payload);
  payload.resize(*it->totalLength);
  drop(it);
  return payload;
}

bool Reassembler::place(Datagram& d, std::size_t offset, std::span<const std::byte> data, bool last) {
  std::size_t end = offset + data.size();
  if (last) {
    if (d.totalLength && *d.totalLength != end) return false;
    if (!d.ranges.empty() && d.ranges.back().end > end) return false;
    d.totalLength = end;
  } else if (d.totalLength && end > *d.totalLength) {
    return false;
  }
  if (data.empty()) return true;
  // Finds the first range ending after this fragment starts. With [0,1480) and [2960,3000) held, a
  // fragment [1480,2960) finds the second, does not overlap it and is inserted before it, which
  // keeps the order.
  auto pos = std::find_if(d.ranges.begin(), d.ranges.end(), [&](const Range& r) { return r.end > offset; });
  if (pos != d.ranges.end() && pos->begin < end) {
    // An exact repeat (a duplicated packet) is harmless; any other overlap is not.
    return pos->begin == offset && pos->end == end &&
           std::equal(data.begin(), data.end(), d.payload.begin() + std::ptrdiff_t(offset));
  }
  if (d.payload.size() < end) d.payload.resize(end);
  std::copy(data.begin(), data.end(), d.payload.begin() + std::ptrdiff_t(offset));
  d.ranges.insert(pos, Range{offset, end});
  return true;
}

// Walks the sorted ranges for a gap: [0,1480), [1480,2960) and [2960,3000) advance covered to
// 3000, the total. Without the middle one, 2960 differs from 1480 and the answer is false.
bool Reassembler::complete(const Datagram& d) {
  if (!d.totalLength) return false;
  std::size_t covered = 0;
  for (const Range& r : d.ranges) {
    if (r.begin != covered) return false;
    covered = r.end;
  }
  return covered == *d.totalLength;
}

void Reassembler::drop(Iterator it) {
  bufferedBytes_ -= it->payload.size();
  datagrams_.erase(it);
}

// Looks only at the front because the list is in order of arrival, and later fragments do not
// renew the start time. No timer runs this; the next fragment does.
void Reassembler::expire(std::chrono::steady_clock::time_point now) {
  while (!datagrams_.empty() && now - datagrams_.front().started > kLifetime) drop(datagrams_.begin());
}

}  // namespace halvirvpn::netstack
