// The retransmission timeout (RFC 6298): smoothed RTT and variance from
// samples, exponential backoff on expiry.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace halvirvpn::netstack::tcp {

using Millis = std::chrono::milliseconds;

inline constexpr Millis kInitialRto{1000};
// RFC 6298 suggests a 1 s floor; like common stacks we allow 200 ms, which
// keeps recovery on fast links from stalling for a whole second.
inline constexpr Millis kMinRto{200};
inline constexpr Millis kMaxRto{60000};
inline constexpr Millis kClockGranularity{1};

class RtoEstimator {
 public:
  Millis rto() const { return rto_; }
  std::optional<Millis> srtt() const { return measured_ ? std::optional(srtt_) : std::nullopt; }

  void sample(Millis rtt) {
    rtt = std::max(rtt, Millis(0));
    if (!measured_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      measured_ = true;
    } else {
      const Millis delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;   // beta = 1/4
      srtt_ = (7 * srtt_ + rtt) / 8;         // alpha = 1/8
    }
    rto_ = std::clamp(srtt_ + std::max(kClockGranularity, 4 * rttvar_), kMinRto, kMaxRto);
  }
  void backoff() { rto_ = std::min(rto_ * 2, kMaxRto); }

 private:
  bool measured_ = false;
  Millis srtt_{0};
  Millis rttvar_{0};
  Millis rto_ = kInitialRto;
};

}  // namespace halvirvpn::netstack::tcp
