// The retransmission timeout estimator and NewReno, case by case.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "netstack/tcp/congestion.h"
#include "netstack/tcp/retransmit.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

// Both tests run tables of cases: each case gets a fresh estimator or congestion window, feeds it
// a short history and compares the end state with numbers worked out by hand. No clock or
// connection takes part, so a failure points at the arithmetic alone, and SCOPED_TRACE names the
// row that failed.
struct RtoCase {
  const char* name;
  std::vector<Millis> samples;
  unsigned backoffs;  // after the samples
  Millis rto;
};

TEST(RtoEstimator, FollowsSamplesAndBacksOff) {
  // The first sample R sets srtt to R and rttvar to R/2, so 100 ms gives 100 + 4 * 50 = 300. Later
  // samples move rttvar by a quarter and srtt by an eighth: 300 after 100 gives (3 * 50 + 200) / 4
  // = 87 in whole milliseconds and (7 * 100 + 300) / 8 = 125.
  const RtoCase cases[] = {
      {"no sample yet", {}, 0, 1000ms},
      {"first sample: srtt R, rttvar R/2", {100ms}, 0, 300ms},
      {"first sample, slow path", {500ms}, 0, 1500ms},
      {"steady samples shrink the variance", {100ms, 100ms}, 0, 248ms},  // 100 + 4 * 37
      {"a slower sample", {100ms, 300ms}, 0, 473ms},                      // 125 + 4 * 87
      {"floor", {10ms}, 0, kMinRto},
      {"a negative sample counts as zero", {-5ms}, 0, kMinRto},
      {"ceiling", {40s}, 0, kMaxRto},
      {"backoff doubles", {}, 3, 8000ms},
      {"backoff stops at the ceiling", {}, 7, kMaxRto},
      {"backoff from a measured value", {100ms}, 2, 1200ms},
  };
  for (const RtoCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtoEstimator rto;
    for (Millis sample : c.samples) rto.sample(sample);
    for (unsigned i = 0; i < c.backoffs; ++i) rto.backoff();
    EXPECT_EQ(rto.rto(), c.rto);
  }
}

// Two backoffs raise 300 ms to 1200 ms, but the next sample recomputes from srtt and rttvar, so
// the doubling does not carry over: 100 + 4 * 37 = 248.
TEST(RtoEstimator, ASampleAfterBackoffStartsFromTheEstimate) {
  RtoEstimator rto;
  rto.sample(100ms);
  rto.backoff();
  rto.backoff();
  rto.sample(100ms);
  EXPECT_EQ(rto.rto(), 248ms);
}

constexpr std::size_t kMss = 1000;
// The threshold before any loss, high enough that the window stays in slow start.
constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();

// One event for the congestion window; RecoveryEnd takes no byte count, so its rows pass 0.
struct Step {
  enum Kind { Ack, RecoveryStart, RecoveryEnd, Timeout } kind;
  std::size_t bytes;  // acknowledged, or in flight
};

struct CongestionCase {
  const char* name;
  std::vector<Step> steps;
  std::size_t cwnd;
  std::size_t ssthresh;
};

TEST(Congestion, NewRenoWindows) {
  // The remainder row: a flight of 20000 leaves a window of 10000, the first 10500 acknowledged
  // adds a segment and keeps 500, and 500 + 10500 then fills the new window of 11000. Were the 500
  // dropped, the result would stay at 11000.
  const CongestionCase cases[] = {
      {"initial window of ten segments", {}, 10 * kMss, kUnset},
      {"slow start grows by what is acknowledged", {{Step::Ack, 1000}, {Step::Ack, 500}}, 11500, kUnset},
      {"slow start counts at most two segments per ACK", {{Step::Ack, 5000}}, 12 * kMss, kUnset},
      {"loss halves the flight", {{Step::RecoveryStart, 30000}}, 15000, 15000},
      {"the threshold keeps two segments", {{Step::RecoveryStart, 3000}}, 2 * kMss, 2 * kMss},
      {"leaving recovery deflates to the threshold", {{Step::RecoveryStart, 30000}, {Step::RecoveryEnd, 0}}, 15000,
       15000},
      {"avoidance adds a segment per window acknowledged",
       {{Step::RecoveryStart, 20000}, {Step::Ack, 6000}, {Step::Ack, 4000}}, 11000, 10000},
      {"avoidance waits for a whole window", {{Step::RecoveryStart, 20000}, {Step::Ack, 9999}}, 10000, 10000},
      {"avoidance carries the remainder",
       {{Step::RecoveryStart, 20000}, {Step::Ack, 10500}, {Step::Ack, 10500}}, 12000, 10000},
      {"timeout: one segment, half the flight", {{Step::Timeout, 40000}}, kMss, 20000},
      {"slow start again after a timeout", {{Step::Timeout, 40000}, {Step::Ack, 1000}, {Step::Ack, 1000}}, 3 * kMss,
       20000},
      {"slow start hands over at the threshold",
       {{Step::Timeout, 4000}, {Step::Ack, 1000}, {Step::Ack, 1000}, {Step::Ack, 1000}}, 3 * kMss, 2 * kMss},
  };
  for (const CongestionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Congestion congestion(kMss);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Ack:
          congestion.onAck(step.bytes);
          break;
        case Step::RecoveryStart:
          congestion.onRecoveryStart(step.bytes);
          break;
        case Step::RecoveryEnd:
          congestion.onRecoveryEnd();
          break;
        case Step::Timeout:
          congestion.onTimeout(step.bytes);
          break;
      }
    }
    // The threshold is checked too, since it decides whether the next ACK grows the window by slow
    // start or by avoidance.
    EXPECT_EQ(congestion.window(), c.cwnd);
    EXPECT_EQ(congestion.threshold(), c.ssthresh);
  }
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
