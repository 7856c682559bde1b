/*
 * Derives the tunnel's state from the age of its last handshake; without a fresh one, Starting
 * stays Starting and only Up becomes Down.
 */
#include "tunnel/health.h"

namespace halvirvpn::tunnel {

bool TunnelHealth::observe(TimePoint now, std::optional<TimePoint> lastHandshake) {
  State next = state_;
  if (lastHandshake && now - *lastHandshake < kSessionLifetime) {
    next = State::Up;
  } else if (state_ == State::Up) {
    next = State::Down;
  }
  if (next == state_) return false;
  state_ = next;
  since_ = now;
  return true;
}

}  // namespace halvirvpn::tunnel
