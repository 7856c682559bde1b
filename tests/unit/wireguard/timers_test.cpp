// The peers' timers and the alarm that wakes the handshake thread: a peer
// with nothing armed gives the thread no deadline, and arming a timer wakes
// the thread only when it must wake sooner than planned. Time is passed in,
// so nothing here waits.
#include <gtest/gtest.h>

#include <functional>

#include "wireguard/peer.h"

namespace halvirvpn::wireguard {
namespace {

struct TimedPeer {
  int wakes = 0;
  TimerAlarm alarm{[this] { ++wakes; }};
  StaticIdentity identity;
  IndexTable indices;
  Peer peer{*publicKeyOf(generatePrivateKey()), identity, indices, alarm};
};

TEST(Timers, ArmingWakesTheHandshakeThreadOnlyForASoonerDeadline) {
  TimedPeer p;
  Peer& peer = p.peer;
  std::lock_guard lock(peer.mutex);
  const auto t0 = Clock::now();
  EXPECT_EQ(p.alarm.deadline(), std::nullopt);  // idle: the thread sleeps until woken
  EXPECT_EQ(nextDeadline(peer.timers), std::nullopt);

  peer.persistentKeepalive = std::chrono::seconds(25);
  struct Step {
    const char* event;
    std::function<void()> run;
    int wakes;                                  // in all, after the step
    std::optional<Clock::time_point>* planned;  // the timer the alarm now waits for
  };
  const Step steps[] = {
      {"data received arms the keepalive", [&] { timersDataReceived(peer, t0); }, 1, &peer.timers.sendKeepalive},
      {"a later new-handshake timer", [&] { timersDataSent(peer, t0); }, 1, &peer.timers.sendKeepalive},
      {"a later persistent keepalive", [&] { timersAnyAuthenticatedPacketTraversal(peer, t0); }, 1,
       &peer.timers.sendKeepalive},
      {"a sooner retransmission", [&] { timersHandshakeInitiated(peer, t0); }, 2, &peer.timers.retransmitHandshake},
      {"cancelling leaves the planned wake-up", [&] { timersHandshakeComplete(peer); }, 2, nullptr},
      {"re-arming the same deadline later", [&] { timersAnyAuthenticatedPacketTraversal(peer, t0 + 1s); }, 2, nullptr},
  };
  auto planned = p.alarm.deadline();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    step.run();
    EXPECT_EQ(p.wakes, step.wakes);
    if (step.planned) planned = **step.planned;
    EXPECT_EQ(p.alarm.deadline(), planned);
  }

  // The cancelled retransmission's wake-up finds nothing due and plans the next.
  EXPECT_FALSE(p.alarm.takeDue(*planned - 1ms));
  ASSERT_TRUE(p.alarm.takeDue(*planned));
  EXPECT_EQ(p.alarm.deadline(), std::nullopt);
  const TimerActions none = expiredTimers(peer, *planned);
  EXPECT_FALSE(none.retransmitHandshake || none.sendKeepalive || none.newHandshake || none.zeroKeyMaterial);
  EXPECT_EQ(nextDeadline(peer.timers), peer.timers.sendKeepalive);

  // Once every timer has fired or been cancelled, nothing is left to wake for.
  const TimerActions late = expiredTimers(peer, t0 + 1h);
  EXPECT_TRUE(late.sendKeepalive && late.newHandshake);
  EXPECT_EQ(nextDeadline(peer.timers), std::nullopt);
}

}  // namespace
}  // namespace halvirvpn::wireguard
