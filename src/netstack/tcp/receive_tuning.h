// Receive-window auto-tuning: the receive buffer starts small and grows only
// while the reader keeps up. Once per round trip it looks at what the reader
// took in that round trip; the buffer may then grow to twice that, room for
// a sender in slow start to double its flight in the next one. A reader that
// stalls takes nothing, so its buffer stays at the initial size.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include "base/context.h"

namespace halvirvpn::netstack::tcp {

inline constexpr std::size_t kInitialReceiveBuffer = 64 * 1024;
// Timestamps count milliseconds: a shorter round trip reads as zero.
inline constexpr std::chrono::milliseconds kMinReceiveRtt{1};

class ReceiveTuning {
 public:
  using Duration = base::Clock::duration;
  using TimePoint = base::Clock::time_point;

  // A round trip seen from the receiving side: the handshake, or the
  // timestamp a data segment echoes. A sample is never shorter than the path
  // but often longer (delayed ACKs, a sender with nothing to send), and a
  // round trip taken too long halves the growth: a lower sample is taken at
  // once, higher ones only pull the estimate up slowly.
  void sampleRtt(Duration rtt) {
    rtt = std::max<Duration>(rtt, kMinReceiveRtt);
    rtt_ = rtt_ && *rtt_ < rtt ? (7 * *rtt_ + rtt) / 8 : rtt;
  }
  const std::optional<Duration>& rtt() const { return rtt_; }

  // Starts a measurement at `now`.
  void start(TimePoint now) {
    since_ = now;
    taken_ = 0;
  }
  // The reader took `bytes` at `now`. Once `rtt` has passed since the
  // measurement started, returns the buffer size that reading asks for and
  // starts the next one.
  std::optional<std::size_t> onRead(std::size_t bytes, TimePoint now, Duration rtt) {
    taken_ += bytes;
    if (now - since_ < rtt) return std::nullopt;
    // A sender in slow start takes more each round trip: leave room for the
    // growth just seen to go on for one more.
    const double growth = lastTaken_ > 0 ? std::clamp(double(taken_) / double(lastTaken_), 1.0, 2.0) : 1.0;
    const auto wanted = std::size_t(2 * growth * double(taken_));
    lastTaken_ = taken_;
    start(now);
    return wanted;
  }

 private:
  std::optional<Duration> rtt_;
  TimePoint since_{};
  std::size_t taken_ = 0;
  std::size_t lastTaken_ = 0;  // in the measurement before
};

}  // namespace halvirvpn::netstack::tcp
