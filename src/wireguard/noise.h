// The Noise_IKpsk2 handshake: creating and consuming the initiation and
// response messages, and deriving the session keys they agree on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/keypair.h"
#include "wireguard/messages.h"

namespace halvirvpn::wireguard {

// Our static key pair.
struct StaticIdentity {
  std::optional<Key> privateKey;
  PublicKey publicKey{};
};

using Timestamp = std::array<std::uint8_t, kTimestampSize>;  // TAI64N, big-endian

// The handshake state we keep for one peer. Used by the handshake thread
// only, and by configuration changes while they hold the engine exclusively.
struct Handshake {
  enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

  PublicKey remoteStatic{};
  Key presharedKey;
  // DH(our static, their static): the same for every handshake with the peer.
  std::optional<Key> precomputedStaticStatic;

  State state = State::Zeroed;
  Hash hash{};
  Key chainingKey;
  Key ephemeralPrivate;
  PublicKey remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  Timestamp latestTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed;

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { clear(); }

  // Recomputes the static-static secret after either static key changed.
  void setIdentity(const StaticIdentity& identity);
  // Forgets the ephemeral state of a handshake in progress.
  void clear();
};

// An initiation under a new ephemeral key and the current time.
std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex);
// The same with the ephemeral key and timestamp given, for known-answer tests.
std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex, const Key& ephemeral,
                                                  const Timestamp& timestamp);

// Finds the sender's handshake through `lookup` (by its static key) and, when
// the message is valid and fresh, moves it to InitiationConsumed. Returns the
// sender's static key.
using HandshakeLookup = std::function<Handshake*(const PublicKey&)>;
std::optional<PublicKey> consumeInitiation(const StaticIdentity& identity, const MessageInitiation& message,
                                           const HandshakeLookup& lookup, Clock::time_point now);

std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex);
std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex, const Key& ephemeral);
bool consumeResponse(const StaticIdentity& identity, Handshake& handshake, const MessageResponse& message);

// Turns a completed handshake (ResponseCreated or ResponseConsumed) into a
// session and clears the handshake.
std::unique_ptr<Keypair> deriveKeypair(Handshake& handshake, Clock::time_point now);

}  // namespace halvirvpn::wireguard
