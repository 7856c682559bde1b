// Every timer of the protocol in one place. Each event function is named
// after what happened and arms or cancels timers; the handshake thread calls
// expiredTimers() on every tick and acts on what fell due.
#pragma once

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
// peer's lock held. Giving up on a handshake is handled here.
TimerActions expiredTimers(Peer& peer, Clock::time_point now);

}  // namespace halvirvpn::wireguard
