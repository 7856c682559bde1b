// NewReno congestion control (RFC 5681, RFC 6582): slow start with
// appropriate byte counting, additive increase, halving on loss, one
// segment after a timeout. Loss recovery itself lives in sack_recovery.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace halvirvpn::netstack::tcp {

inline constexpr std::size_t kInitialWindowSegments = 10;  // RFC 6928

class Congestion {
 public:
  explicit Congestion(std::size_t mss) : mss_(mss), cwnd_(kInitialWindowSegments * mss) {}

  std::size_t window() const { return cwnd_; }
  std::size_t threshold() const { return ssthresh_; }

  void setMss(std::size_t mss) {
    mss_ = mss;
    cwnd_ = kInitialWindowSegments * mss;
  }
  // New data acknowledged outside recovery.
  void onAck(std::size_t acked) {
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, 2 * mss_);  // RFC 3465, L = 2
      return;
    }
    counted_ += acked;
    if (counted_ >= cwnd_) {
      counted_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  void onRecoveryStart(std::size_t flight) {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = ssthresh_;
    counted_ = 0;
  }
  void onRecoveryEnd() { cwnd_ = ssthresh_; }
  void onTimeout(std::size_t flight) {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = mss_;
    counted_ = 0;
  }

 private:
  std::size_t mss_;
  std::size_t cwnd_;
  std::size_t ssthresh_ = std::numeric_limits<std::size_t>::max();
  std::size_t counted_ = 0;
};

}  // namespace halvirvpn::netstack::tcp
