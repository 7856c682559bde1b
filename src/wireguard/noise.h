// The Noise_IKpsk2 handshake: creating and consuming the initiation and
// response messages, and deriving the session keys they agree on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/replay.h"

namespace halvirvpn::wireguard {

// Our static key pair.
struct StaticIdentity {
  std::optional<Key> privateKey;
  PublicKey publicKey{};
};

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
  std::array<std::uint8_t, kTimestampSize> latestTimestamp{};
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

// The keys of one session. The send context is used under the peer's lock,
// the receive context and the replay window by the receive thread only.
struct Keypair {
  Keypair(const Key& sendKey, const Key& receiveKey, bool initiator, std::uint32_t localIndex,
          std::uint32_t remoteIndex, Clock::time_point created);

  AeadContext sender;
  AeadContext receiver;
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayWindow replay;
  const Clock::time_point created;
  const bool initiator;
  const std::uint32_t localIndex;
  const std::uint32_t remoteIndex;
};

std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex);

// Finds the sender's handshake through `lookup` (by its static key) and, when
// the message is valid and fresh, moves it to InitiationConsumed. Returns the
// sender's static key.
using HandshakeLookup = std::function<Handshake*(const PublicKey&)>;
std::optional<PublicKey> consumeInitiation(const StaticIdentity& identity, const MessageInitiation& message,
                                           const HandshakeLookup& lookup, Clock::time_point now);

std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex);
bool consumeResponse(const StaticIdentity& identity, Handshake& handshake, const MessageResponse& message);

// Turns a completed handshake (ResponseCreated or ResponseConsumed) into a
// session and clears the handshake.
std::unique_ptr<Keypair> deriveKeypair(Handshake& handshake, Clock::time_point now);

}  // namespace halvirvpn::wireguard
