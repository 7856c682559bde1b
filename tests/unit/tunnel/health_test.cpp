/*
 * Drives TunnelHealth through scripted clock and handshake times, so no test has to wait, and
 * checks the parser for the engine's status text. walk replays its steps against one tracker,
 * which makes each row depend on the rows before it.
 */
#include "tunnel/health.h"

#include <gtest/gtest.h>

#include "tunnel/client_tunnel.h"

namespace halvirvpn::tunnel {
namespace {

using namespace std::chrono_literals;
using State = TunnelHealth::State;
using TimePoint = TunnelHealth::TimePoint;

const TimePoint kStart = TimePoint(1'800'000'000s);

// Observations one after the other: at `at` after the start, the engine's
// last handshake `handshake` after the start (none when negative).
struct Step {
  // changed is what observe returns; lost is asked separately at the same moment.
  std::chrono::seconds at, handshake;
  State state;
  bool changed, lost;
};

void walk(const std::vector<Step>& steps) {
  TunnelHealth health(kStart);
  for (const auto& s : steps) {
    const std::optional<TimePoint> handshake =
        s.handshake < 0s ? std::nullopt : std::optional<TimePoint>(kStart + s.handshake);
    // observe comes first because it moves the state that the next two calls report.
    EXPECT_EQ(health.observe(kStart + s.at, handshake), s.changed) << s.at.count();
    EXPECT_EQ(health.state(), s.state) << s.at.count();
    EXPECT_EQ(health.lost(kStart + s.at), s.lost) << s.at.count();
  }
}

TEST(TunnelHealth, ComesUpWithTheFirstHandshake) {
  walk({{1s, -1s, State::Starting, false, false},
        {2s, 1s, State::Up, true, false},
        {100s, 1s, State::Up, false, false}});
}

TEST(TunnelHealth, NeverUpIsLostAfterTheGrace) {
  walk({{30s, -1s, State::Starting, false, false}, {31s, -1s, State::Starting, false, true}});
}

// The handshake at 1s is 179 seconds old at 180s and still counts; at 181s it is 180 seconds old
// and the tunnel goes down. Thirty seconds later, at 211s, it is not yet lost; at 212s it is.
TEST(TunnelHealth, DownOnceTheSessionExpiresAndLostAGraceLater) {
  walk({{2s, 1s, State::Up, true, false},
        {180s, 1s, State::Up, false, false},
        {181s, 1s, State::Down, true, false},
        {211s, 1s, State::Down, false, false},
        {212s, 1s, State::Down, false, true}});
}

// The new handshake arrives 10 seconds after the drop, inside the grace, and the earlier drop
// leaves no trace at 400s.
TEST(TunnelHealth, ARenewedHandshakeBringsItBackBeforeTheGrace) {
  walk({{2s, 1s, State::Up, true, false},
        {190s, 1s, State::Down, true, false},
        {200s, 199s, State::Up, true, false},
        {400s, 380s, State::Up, false, false}});
}

TEST(ParseTunnelStats, ReadsTheHandshakeAndCounters) {
  const auto stats = parseTunnelStats(
      "private_key=00\nlisten_port=1\npublic_key=11\nlast_handshake_time_sec=1800000000\n"
      "last_handshake_time_nsec=500000000\ntx_bytes=1234\nrx_bytes=5678\npersistent_keepalive_interval=25\n");
  ASSERT_TRUE(stats.lastHandshake);
  EXPECT_EQ(*stats.lastHandshake, kStart + 500ms);
  EXPECT_EQ(stats.txBytes, 1234u);
  EXPECT_EQ(stats.rxBytes, 5678u);
  // Zero is the engine's "never".
  EXPECT_FALSE(parseTunnelStats("last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n").lastHandshake);
}

}  // namespace
}  // namespace halvirvpn::tunnel
