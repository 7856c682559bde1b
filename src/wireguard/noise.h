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

// One handshake on its way from its first message to the session keys.
struct HandshakeProgress {
  enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

  State state = State::Zeroed;
  Hash hash{};
  Key chainingKey;
  Key ephemeralPrivate;
  PublicKey remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;

  HandshakeProgress() = default;
  HandshakeProgress(const HandshakeProgress&) = delete;
  HandshakeProgress& operator=(const HandshakeProgress&) = delete;
  ~HandshakeProgress() { clear(); }

  // Forgets the ephemeral state.
  void clear();
};

// The handshake state we keep for one peer. Used by the handshake thread
// only, and by configuration changes while they hold the engine exclusively.
struct Handshake {
  PublicKey remoteStatic{};
  Key presharedKey;
  // DH(our static, their static): the same for every handshake with the peer.
  std::optional<Key> precomputedStaticStatic;
  Timestamp latestTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed;

  // Our initiation and the peer's are kept apart: when both sides initiate at
  // once, each answers the other's and still completes its own.
  HandshakeProgress ours;    // our initiation, until its response arrives
  HandshakeProgress theirs;  // the peer's initiation, until we answer it

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Recomputes the static-static secret after either static key changed.
  void setIdentity(const StaticIdentity& identity);
  // Forgets both handshakes in progress.
  void clear() {
    ours.clear();
    theirs.clear();
  }
};

// An initiation under a new ephemeral key and the current time.
std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex);
// The same with the ephemeral key and timestamp given, for known-answer tests.
std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex, const Key& ephemeral,
                                                  const Timestamp& timestamp);

// Finds the sender's handshake through `lookup` (by its static key) and, when
// the message is valid and fresh, starts its `theirs` at InitiationConsumed
// (our own initiation, if any, stays as it is). Returns the sender's static key.
using HandshakeLookup = std::function<Handshake*(const PublicKey&)>;
std::optional<PublicKey> consumeInitiation(const StaticIdentity& identity, const MessageInitiation& message,
                                           const HandshakeLookup& lookup, Clock::time_point now);

std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex);
std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex, const Key& ephemeral);
bool consumeResponse(const StaticIdentity& identity, Handshake& handshake, const MessageResponse& message);

// createInitiation() and consumeResponse() work on `ours`, createResponse()
// on `theirs`. deriveKeypair() turns a completed one (ResponseCreated or
// ResponseConsumed) into a session and clears it.
std::unique_ptr<Keypair> deriveKeypair(HandshakeProgress& progress, Clock::time_point now);

}  // namespace halvirvpn::wireguard
