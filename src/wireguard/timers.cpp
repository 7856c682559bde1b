#include "wireguard/timers.h"

#include <random>

#include "wireguard/peer.h"

namespace halvirvpn::wireguard {
namespace {

// Jitter only spreads retries apart; it needs no secrecy, and the data path
// arms timers often enough that a system call per draw would show.
Clock::duration jitter() {
  thread_local std::minstd_rand generator([] {
    std::uint32_t seed = 0;
    randomFill({reinterpret_cast<std::uint8_t*>(&seed), sizeof(seed)});
    return seed;
  }());
  return std::chrono::milliseconds(generator() % kRekeyTimeoutJitterMax.count());
}

void arm(Peer& peer, std::optional<Clock::time_point>& timer, Clock::time_point at) {
  timer = at;
  peer.alarm.bringForward(at);
}

bool due(std::optional<Clock::time_point>& timer, Clock::time_point now) {
  if (!timer || *timer > now) return false;
  timer.reset();
  return true;
}

}  // namespace

std::optional<Clock::time_point> nextDeadline(const PeerTimers& timers) {
  std::optional<Clock::time_point> earliest;
  for (const auto& timer : {timers.retransmitHandshake, timers.sendKeepalive, timers.newHandshake,
                            timers.zeroKeyMaterial, timers.persistentKeepalive}) {
    if (timer && (!earliest || *timer < *earliest)) earliest = timer;
  }
  return earliest;
}

void TimerAlarm::bringForward(Clock::time_point at) {
  const Clock::rep wanted = at.time_since_epoch().count();
  Clock::rep planned = at_.load();
  while (wanted < planned) {
    if (at_.compare_exchange_weak(planned, wanted)) {
      wake_();
      return;
    }
  }
}

std::optional<Clock::time_point> TimerAlarm::deadline() const {
  const Clock::rep at = at_.load();
  if (at == kNever) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

bool TimerAlarm::takeDue(Clock::time_point now) {
  if (at_.load() > now.time_since_epoch().count()) return false;
  // A timer armed between the check and this store also woke the thread,
  // whose next look at the peers finds it.
  at_.store(kNever);
  return true;
}

// We sent data and expect an answer; if none comes, the session may be dead.
void timersDataSent(Peer& peer, Clock::time_point now) {
  if (!peer.timers.newHandshake) {
    arm(peer, peer.timers.newHandshake, now + kKeepaliveTimeout + kRekeyTimeout + jitter());
  }
}

// We received data; if we send nothing back soon, a keepalive tells the peer
// the session still works.
void timersDataReceived(Peer& peer, Clock::time_point now) {
  if (!peer.timers.sendKeepalive) {
    arm(peer, peer.timers.sendKeepalive, now + kKeepaliveTimeout);
  } else {
    peer.timers.needAnotherKeepalive = true;
  }
}

void timersAnyAuthenticatedPacketSent(Peer& peer) { peer.timers.sendKeepalive.reset(); }

void timersAnyAuthenticatedPacketReceived(Peer& peer) { peer.timers.newHandshake.reset(); }

void timersAnyAuthenticatedPacketTraversal(Peer& peer, Clock::time_point now) {
  if (peer.persistentKeepalive.count() > 0) arm(peer, peer.timers.persistentKeepalive, now + peer.persistentKeepalive);
}

void timersHandshakeInitiated(Peer& peer, Clock::time_point now) {
  arm(peer, peer.timers.retransmitHandshake, now + kRekeyTimeout + jitter());
}

void timersHandshakeComplete(Peer& peer) {
  peer.timers.retransmitHandshake.reset();
  peer.timers.handshakeAttempts = 0;
  peer.lastHandshake = std::chrono::system_clock::now();
}

// Keys are wiped at the latest this long after the last session began.
void timersSessionDerived(Peer& peer, Clock::time_point now) {
  arm(peer, peer.timers.zeroKeyMaterial, now + kRejectAfterTime * 3);
}

TimerActions expiredTimers(Peer& peer, Clock::time_point now) {
  TimerActions actions;
  PeerTimers& t = peer.timers;
  if (due(t.retransmitHandshake, now)) {
    if (t.handshakeAttempts > kMaxHandshakeAttempts) {
      // Give up: drop what waits and keep the keys only until they expire.
      t.sendKeepalive.reset();
      peer.staged.clear();
      if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + kRejectAfterTime * 3;
    } else {
      ++t.handshakeAttempts;
      actions.retransmitHandshake = true;
    }
  }
  if (due(t.sendKeepalive, now)) {
    actions.sendKeepalive = true;
    if (t.needAnotherKeepalive) {
      t.needAnotherKeepalive = false;
      t.sendKeepalive = now + kKeepaliveTimeout;
    }
  }
  if (due(t.newHandshake, now)) actions.newHandshake = true;
  if (due(t.zeroKeyMaterial, now)) actions.zeroKeyMaterial = true;
  if (due(t.persistentKeepalive, now)) actions.sendKeepalive = true;
  return actions;
}

}  // namespace halvirvpn::wireguard
