// Every timer of the protocol in one place. Each event function is named
// after what happened and arms or cancels timers; the handshake thread sleeps
// until the earliest deadline of all peers (TimerAlarm), then calls
// expiredTimers() and acts on what fell due. An idle engine has no deadline
// and sleeps until a packet arrives or is sent.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "wireguard/constants.h"

namespace halvirvpn::wireguard {

class Peer;

struct PeerTimers {
  std::optional<Clock::time_point> retransmitHandshake;
  std::optional<Clock::time_point> sendKeepalive;
  std::optional<Clock::time_point> newHandshake;
  std::optional<Clock::time_point> zeroKeyMaterial;
  std::optional<Clock::time_point> persistentKeepalive;
  bool needAnotherKeepalive = false;
  int handshakeAttempts = 0;
};

// The earliest deadline armed in `timers`, if any.
std::optional<Clock::time_point> nextDeadline(const PeerTimers& timers);

// When the handshake thread next wakes for the timers of all peers. Arming a
// timer earlier than that brings it forward and wakes the thread; a timer
// armed later, or cancelled, waits for the wake-up already planned, which
// then finds it (or nothing) and plans the next. So the data path, which
// re-arms timers on most packets, seldom wakes the thread, and never when it
// only pushes a deadline further out.
class TimerAlarm {
 public:
  // `wake` makes the handshake thread look at deadline() again.
  explicit TimerAlarm(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Moves the wake-up to `at` if that is sooner; wakes the thread if so.
  void bringForward(Clock::time_point at);
  // The planned wake-up; nullopt: none, sleep until woken.
  std::optional<Clock::time_point> deadline() const;
  // Whether the wake-up is due at `now`. If so it is cleared, and the thread
  // must then bring it forward to every peer's nextDeadline(): a timer armed
  // meanwhile wakes it again.
  bool takeDue(Clock::time_point now);

 private:
  static constexpr Clock::rep kNever = Clock::duration::max().count();
  std::atomic<Clock::rep> at_{kNever};
  const std::function<void()> wake_;
};

// Events, called with the peer's lock held.
void timersDataSent(Peer& peer, Clock::time_point now);
void timersDataReceived(Peer& peer, Clock::time_point now);
void timersAnyAuthenticatedPacketSent(Peer& peer);
void timersAnyAuthenticatedPacketReceived(Peer& peer);
void timersAnyAuthenticatedPacketTraversal(Peer& peer, Clock::time_point now);
void timersHandshakeInitiated(Peer& peer, Clock::time_point now);
void timersHandshakeComplete(Peer& peer);
void timersSessionDerived(Peer& peer, Clock::time_point now);

// What the expired timers of a peer ask for.
struct TimerActions {
  bool retransmitHandshake = false;  // send a new initiation as a retry
  bool newHandshake = false;         // send a new initiation
  bool sendKeepalive = false;
  bool zeroKeyMaterial = false;  // forget every session and the handshake
};

// Clears the timers that fell due and says what to do; called with the
// peer's lock held. Giving up on a handshake is handled here. The timers it
// re-arms are left to the caller's nextDeadline() that follows.
TimerActions expiredTimers(Peer& peer, Clock::time_point now);

}  // namespace halvirvpn::wireguard
