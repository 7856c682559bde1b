/*
 * Meters each source by a balance of time: elapsed time refills it and an allowed packet spends
 * kPacketCost.
 */
#include "wireguard/rate_limiter.h"

#include <algorithm>

namespace halvirvpn::wireguard {

bool RateLimiter::allow(std::uint32_t sourceAddress, Clock::time_point now) {
  if (now - lastCollect_ > kGarbageCollectInterval) collectGarbage(now);
  auto it = entries_.find(sourceAddress);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return false;
    entries_.emplace(sourceAddress, Entry{now, kBucketSize - kPacketCost});
    return true;
  }
  Entry& entry = it->second;
  // At 20 packets a second and a burst of 5, a packet costs 50 ms and the balance stops at 250 ms,
  // however long the source was quiet.
  entry.tokens = std::min<std::chrono::nanoseconds>(entry.tokens + (now - entry.lastSeen), kBucketSize);
  entry.lastSeen = now;
  if (entry.tokens < kPacketCost) return false;
  entry.tokens -= kPacketCost;
  return true;
}

void RateLimiter::collectGarbage(Clock::time_point now) {
  lastCollect_ = now;
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.lastSeen > kGarbageCollectInterval; });
}

}  // namespace halvirvpn::wireguard
