// Whether a tunnel that should stay up is up, told from its handshakes alone.
// Pure: the caller passes the time and the engine's last handshake.
#pragma once

#include <chrono>
#include <optional>

namespace halvirvpn::tunnel {

// A session whose last handshake is older than this carries nothing more:
// WireGuard refuses its keys (Reject-After-Time). A live session renews
// them well before, as the keepalive keeps sending.
inline constexpr std::chrono::seconds kSessionLifetime{180};
// How long the tunnel may be down, or take to come up, before it counts as lost.
inline constexpr std::chrono::seconds kLossGrace{30};

class TunnelHealth {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  enum class State { Starting, Up, Down };

  explicit TunnelHealth(TimePoint started) : since_(started) {}

  // The state at `now`; true when it changed with this observation.
  bool observe(TimePoint now, std::optional<TimePoint> lastHandshake);
  State state() const { return state_; }
  // Not up for longer than the grace, counted from the start or from the
  // observation that found it down.
  bool lost(TimePoint now) const { return state_ != State::Up && now - since_ > kLossGrace; }

 private:
  State state_ = State::Starting;
  TimePoint since_;  // when the state began
};

}  // namespace halvirvpn::tunnel
