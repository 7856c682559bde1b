/*
 * Carries out both sides of the WireGuard handshake and turns the result into session keys. The
 * initiator goes through createInitiation(), consumeResponse() and deriveKeypair() on
 * handshake.ours; the responder goes through consumeInitiation(), createResponse() and
 * deriveKeypair() on handshake.theirs. Both sides mix the same values into a chaining key and a
 * running hash in the same order, so any difference makes the next AEAD open fail. The message
 * steps work on local copies and store them only after every check has passed.
 * Handshake::setIdentity() has to come first, since initiations need its precomputed secret.
 */
#include "wireguard/noise.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace halvirvpn::wireguard {
namespace {

// Both strings are hashed into the starting state, so changing a single byte makes handshakes with
// every other implementation fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// TAI64 labels count from 2^62; the ten extra seconds are TAI's lead over UTC in 1970.
constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
// Timestamps are rounded down to this many nanoseconds so that they do not
// reveal the sender's exact clock.
constexpr std::uint32_t kTimestampGranularityNs = 1u << 24;

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The chaining key and hash every handshake starts from.
struct InitialState {
  Key chainingKey;
  Hash hash;
  InitialState() {
    chainingKey.bytes = wireguard::hash({text(kConstruction)});
    hash = wireguard::hash({chainingKey, text(kIdentifier)});
  }
};
// Built on the first call and shared afterwards; callers copy the key and hash before mixing into
// them.
const InitialState& initialState() {
  static const InitialState state;
  return state;
}

// Each hash covers the previous one, so h stands for everything mixed so far, in order. It is
// passed as associated data to each AEAD call, which ties a sealed field to all that came before
// it.
void mixHash(Hash& h, Bytes data) { h = hash({h, data}); }

// kdf() reads the chaining key before it writes any output, so it may update in place.
void mixKey(Key& chainingKey, Bytes input) {
  Key* out[] = {&chainingKey};
  kdf(chainingKey, input, out);
}

// Mixes `input` into the chaining key and returns the AEAD key derived beside it.
Key mixKeyAndDerive(Key& chainingKey, Bytes input) {
  Key key;
  // The order matters: the first output replaces the chaining key and the second becomes the AEAD
  // key.
  Key* out[] = {&chainingKey, &key};
  kdf(chainingKey, input, out);
  return key;
}

// Mixes the public half of our ephemeral key for a message in.
bool mixEphemeral(Key& chainingKey, Hash& h, const Key& ephemeral, PublicKey& publicOut) {
  auto ephemeralPublic = publicKeyOf(ephemeral);
  if (!ephemeralPublic) return false;
  publicOut = *ephemeralPublic;
  // The ephemeral key goes into the chaining key as well as the hash, and the consuming functions
  // must do both too.
  mixKey(chainingKey, publicOut);
  mixHash(h, publicOut);
  return true;
}

// The preshared key's step of the response: returns the key that seals the
// response's empty payload.
Key mixPresharedKey(Key& chainingKey, Hash& h, const Key& presharedKey) {
  Key tau, key;
  Key* out[] = {&chainingKey, &tau, &key};
  kdf(chainingKey, presharedKey, out);
  // Hashing tau in makes the tag of the empty payload depend on the preshared key through the
  // associated data as well as through the key.
  mixHash(h, tau);
  return key;
}

// Builds 8 bytes of seconds and 4 of nanoseconds, both big-endian, so that the memcmp() in
// consumeInitiation() orders timestamps by time.
Timestamp tai64nNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  const std::uint64_t label = kTai64Base + static_cast<std::uint64_t>(seconds.count());
  // The step is 16,777,216 ns, about 16.8 ms: 20,000,000 ns becomes 16,777,216. Two initiations
  // within one step carry equal timestamps, and the receiver refuses the second.
  const std::uint32_t whitened = nanos - nanos % kTimestampGranularityNs;
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(whitened >> (24 - 8 * i));
  return out;
}

}  // namespace

// Must run again whenever our private key changes. The old secret is dropped first, so with no
// private key or a failed dh() the field stays empty and initiations are refused in both
// directions.
void Handshake::setIdentity(const StaticIdentity& identity) {
  precomputedStaticStatic.reset();
  if (identity.privateKey) precomputedStaticStatic = dh(*identity.privateKey, remoteStatic);
}

// Wipes the secrets and leaves a state that no later step accepts until a new initiation is
// created or consumed.
void HandshakeProgress::clear() {
  state = State::Zeroed;
  wipe(hash.data(), hash.size());
  chainingKey.clear();
  ephemeralPrivate.clear();
  remoteEphemeral = {};
  localIndex = 0;
  remoteIndex = 0;
}

std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex) {
  return createInitiation(identity, handshake, localIndex, generatePrivateKey(), tai64nNow());
}

std::optional<MessageInitiation> createInitiation(const StaticIdentity& identity, Handshake& handshake,
                                                  std::uint32_t localIndex, const Key& ephemeral,
                                                  const Timestamp& timestamp) {
  if (!identity.privateKey || !handshake.precomputedStaticStatic) return std::nullopt;
  // Value initialisation leaves mac1 and mac2 zero, and nothing in this function fills them.
  MessageInitiation message{};
  message.type = static_cast<std::uint32_t>(MessageType::Initiation);
  message.sender = localIndex;

  Key chainingKey = initialState().chainingKey;
  Hash h = initialState().hash;
  // The responder's public key is hashed in although it is not sent; consumeInitiation() mixes its
  // own key at this point, so a message meant for another responder fails to open.
  mixHash(h, handshake.remoteStatic);
  if (!mixEphemeral(chainingKey, h, ephemeral, message.ephemeral)) return std::nullopt;

  auto es = dh(ephemeral, handshake.remoteStatic);
  if (!es) return std::nullopt;
  Key key = mixKeyAndDerive(chainingKey, *es);
  // The constant nonce 0 is sound because each derived key seals just one field.
  if (!aeadSeal(key, 0, identity.publicKey, h, message.encryptedStatic)) return std::nullopt;
  mixHash(h, message.encryptedStatic);

  key = mixKeyAndDerive(chainingKey, *handshake.precomputedStaticStatic);
  if (!aeadSeal(key, 0, timestamp, h, message.encryptedTimestamp)) return std::nullopt;
  mixHash(h, message.encryptedTimestamp);

  // Reached only on success, so a failed attempt leaves an earlier handshake in flight intact.
  HandshakeProgress& ours = handshake.ours;
  ours.clear();
  ours.state = HandshakeProgress::State::InitiationCreated;
  ours.hash = h;
  ours.chainingKey = chainingKey;
  ours.ephemeralPrivate = ephemeral;
  ours.localIndex = localIndex;
  return message;
}

std::optional<PublicKey> consumeInitiation(const StaticIdentity& identity, const MessageInitiation& message,
                                           const HandshakeLookup& lookup, Clock::time_point now) {
  if (!identity.privateKey) return std::nullopt;
  Key chainingKey = initialState().chainingKey;
  Hash h = initialState().hash;
  mixHash(h, identity.publicKey);
  mixKey(chainingKey, message.ephemeral);
  mixHash(h, message.ephemeral);

  auto es = dh(*identity.privateKey, message.ephemeral);
  if (!es) return std::nullopt;
  Key key = mixKeyAndDerive(chainingKey, *es);
  PublicKey remoteStatic{};
  if (!aeadOpen(key, 0, message.encryptedStatic, h, remoteStatic)) return std::nullopt;
  mixHash(h, message.encryptedStatic);

  // The sender's identity is encrypted, so the peer can be looked up only after the first field
  // has opened.
  Handshake* handshake = lookup(remoteStatic);
  if (!handshake || !handshake->precomputedStaticStatic) return std::nullopt;
  key = mixKeyAndDerive(chainingKey, *handshake->precomputedStaticStatic);
  Timestamp timestamp{};
  // Opening this field needs the static-static secret, so success shows that the sender holds the
  // private key for remoteStatic and did not merely quote the public one.
  if (!aeadOpen(key, 0, message.encryptedTimestamp, h, timestamp)) return std::nullopt;
  mixHash(h, message.encryptedTimestamp);

  // Replays carry an old timestamp; floods come too fast.
  if (std::memcmp(timestamp.data(), handshake->latestTimestamp.data(), kTimestampSize) <= 0) return std::nullopt;
  // The time is recorded only for accepted initiations, so refused ones do not prolong the wait.
  if (handshake->lastInitiationConsumed && now - *handshake->lastInitiationConsumed < kMinInitiationInterval) {
    return std::nullopt;
  }

  HandshakeProgress& theirs = handshake->theirs;
  theirs.clear();
  theirs.state = HandshakeProgress::State::InitiationConsumed;
  theirs.hash = h;
  theirs.chainingKey = chainingKey;
  theirs.remoteEphemeral = message.ephemeral;
  theirs.remoteIndex = message.sender;
  // Stored only after authentication; otherwise a forged timestamp far in the future would shut
  // the real peer out. It lives outside HandshakeProgress, so clear() does not reset it.
  handshake->latestTimestamp = timestamp;
  handshake->lastInitiationConsumed = now;
  return remoteStatic;
}

std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex) {
  return createResponse(handshake, localIndex, generatePrivateKey());
}

std::optional<MessageResponse> createResponse(Handshake& handshake, std::uint32_t localIndex, const Key& ephemeral) {
  HandshakeProgress& theirs = handshake.theirs;
  // The state moves on at the end of this function, so one consumed initiation yields at most one
  // response.
  if (theirs.state != HandshakeProgress::State::InitiationConsumed) return std::nullopt;
  MessageResponse message{};
  message.type = static_cast<std::uint32_t>(MessageType::Response);
  message.sender = localIndex;
  message.receiver = theirs.remoteIndex;

  Key chainingKey = theirs.chainingKey;
  Hash h = theirs.hash;
  if (!mixEphemeral(chainingKey, h, ephemeral, message.ephemeral)) return std::nullopt;

  // consumeResponse() reaches the same two secrets from the opposite key halves, and has to mix
  // them in the same order, ee before se.
  auto ee = dh(ephemeral, theirs.remoteEphemeral);
  auto se = dh(ephemeral, handshake.remoteStatic);
  if (!ee || !se) return std::nullopt;
  mixKey(chainingKey, *ee);
  mixKey(chainingKey, *se);
  Key key = mixPresharedKey(chainingKey, h, handshake.presharedKey);
  if (!aeadSeal(key, 0, {}, h, message.encryptedNothing)) return std::nullopt;
  mixHash(h, message.encryptedNothing);

  theirs.state = HandshakeProgress::State::ResponseCreated;
  theirs.hash = h;
  theirs.chainingKey = chainingKey;
  theirs.localIndex = localIndex;
  return message;
}

bool consumeResponse(const StaticIdentity& identity, Handshake& handshake, const MessageResponse& message) {
  HandshakeProgress& ours = handshake.ours;
  // A response to an initiation that has since been replaced carries the old index and is refused
  // here.
  if (!identity.privateKey || ours.state != HandshakeProgress::State::InitiationCreated ||
      message.receiver != ours.localIndex) {
    return false;
  }
  Key chainingKey = ours.chainingKey;
  Hash h = ours.hash;
  mixKey(chainingKey, message.ephemeral);
  mixHash(h, message.ephemeral);

  auto ee = dh(ours.ephemeralPrivate, message.ephemeral);
  auto se = dh(*identity.privateKey, message.ephemeral);
  if (!ee || !se) return false;
  mixKey(chainingKey, *ee);
  mixKey(chainingKey, *se);
  Key key = mixPresharedKey(chainingKey, h, handshake.presharedKey);
  std::uint8_t nothing[1];
  // The payload is empty, so only the tag is checked. On failure ours is unchanged, and a forged
  // response does not stop the genuine one from being accepted later.
  if (!aeadOpen(key, 0, message.encryptedNothing, h, std::span<std::uint8_t>(nothing, 0))) return false;
  mixHash(h, message.encryptedNothing);

  ours.state = HandshakeProgress::State::ResponseConsumed;
  ours.hash = h;
  ours.chainingKey = chainingKey;
  ours.remoteIndex = message.sender;
  return true;
}

// Uses up the progress: it is cleared even when the new contexts turn out invalid, so a second
// call returns null.
std::unique_ptr<Keypair> deriveKeypair(HandshakeProgress& progress, Clock::time_point now) {
  const bool initiator = progress.state == HandshakeProgress::State::ResponseConsumed;
  if (!initiator && progress.state != HandshakeProgress::State::ResponseCreated) return nullptr;
  Key first, second;
  Key* out[] = {&first, &second};
  kdf(progress.chainingKey, {}, out);
  // The two sides take the keys crosswise: the initiator sends with first and the responder
  // receives with it, and the reverse holds for second.
  auto keypair = std::make_unique<Keypair>(initiator ? first : second, initiator ? second : first, initiator,
                                           progress.localIndex, progress.remoteIndex, now);
  progress.clear();
  if (!keypair->sender.valid() || !keypair->sealers.valid() || !keypair->openers.valid()) return nullptr;
  return keypair;
}

}  // namespace halvirvpn::wireguard
