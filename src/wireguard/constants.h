// The protocol's constants, under the names the protocol gives them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace halvirvpn::wireguard {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bits of the sliding window that tolerates reordering of transport messages.
inline constexpr std::uint64_t kCounterWindowBits = 8192;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages =
    std::numeric_limits<std::uint64_t>::max() - kCounterWindowBits - 1;
inline constexpr std::chrono::seconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::seconds kRejectAfterTime = 180s;
inline constexpr std::chrono::seconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::seconds kRekeyTimeout = 5s;
inline constexpr std::chrono::seconds kKeepaliveTimeout = 10s;
inline constexpr std::chrono::seconds kCookieRefreshTime = 120s;
// Random extra delay on handshake retries so that peers do not retry in step.
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax = 333ms;
// An initiator that receives on a session this old starts a fresh one before
// the session is rejected.
inline constexpr std::chrono::seconds kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr int kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;
// Initiations from one peer closer together than this are ignored (flood guard).
inline constexpr std::chrono::milliseconds kMinInitiationInterval = 1000ms / 50;

// Packets kept per peer while its session is being set up.
inline constexpr std::size_t kMaxStagedPackets = 128;

}  // namespace halvirvpn::wireguard
