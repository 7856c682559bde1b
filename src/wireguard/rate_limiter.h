// Per-source token buckets for handshake messages while the engine is under
// load: a flood from one address cannot take the handshake thread for itself.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "wireguard/constants.h"

namespace halvirvpn::wireguard {

class RateLimiter {
 public:
  static constexpr std::int64_t kPacketsPerSecond = 20;
  static constexpr std::int64_t kBurst = 5;
  // Beyond this many tracked sources new ones are refused until entries expire.
  static constexpr std::size_t kMaxEntries = 8192;

  // Called from one thread (the handshake thread).
  bool allow(std::uint32_t sourceAddress, Clock::time_point now);

 private:
  static constexpr std::chrono::nanoseconds kPacketCost = std::chrono::nanoseconds(std::chrono::seconds(1)) / kPacketsPerSecond;
  static constexpr std::chrono::nanoseconds kBucketSize = kPacketCost * kBurst;
  static constexpr std::chrono::seconds kGarbageCollectInterval = 1s;

  struct Entry {
    Clock::time_point lastSeen;
    std::chrono::nanoseconds tokens;
  };
  void collectGarbage(Clock::time_point now);

  std::unordered_map<std::uint32_t, Entry> entries_;
  Clock::time_point lastCollect_{};
};

}  // namespace halvirvpn::wireguard
