// The handshake between two identities in memory, and the cookie exchange.
#include <gtest/gtest.h>

#include <vector>

#include "wireguard/cookie.h"
#include "wireguard/noise.h"

namespace halvirvpn::wireguard {
namespace {

// The public key is derived from the private one, so the two always belong together, which the
// static-key part of the handshake relies on.
StaticIdentity makeIdentity() {
  StaticIdentity identity;
  identity.privateKey = generatePrivateKey();
  identity.publicKey = *publicKeyOf(*identity.privateKey);
  return identity;
}

// The default initializer runs for each Side, so two sides never share an identity object and each
// gets freshly generated keys.
struct Side {
  StaticIdentity identity = makeIdentity();
  Handshake handshake;  // with the other side
};

struct Pair {
  Side initiator, responder;
  // Both identities exist before this body runs, because members are initialized first, so each
  // side can be given the other's public key. The two preshared keys are separate parameters so
  // that a test can make them disagree; left out, both are the same default Key.
  Pair(const Key& initiatorPsk = {}, const Key& responderPsk = {}) {
    initiator.handshake.remoteStatic = responder.identity.publicKey;
    initiator.handshake.presharedKey = initiatorPsk;
    initiator.handshake.setIdentity(initiator.identity);
    responder.handshake.remoteStatic = initiator.identity.publicKey;
    responder.handshake.presharedKey = responderPsk;
    responder.handshake.setIdentity(responder.identity);
  }
  // Looks up peers from the responder's point of view: only the initiator's key is known, any
  // other gives nullptr. The lambda captures this, so the Pair must outlive it and stay where it
  // is.
  HandshakeLookup lookup() {
    return [this](const PublicKey& key) {
      return key == initiator.identity.publicKey ? &responder.handshake : nullptr;
    };
  }
};

// Sends packets each way and checks they arrive intact, also on the lanes a
// crypto worker makes on first use.
void expectSessionsMatch(Keypair& a, Keypair& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // 64 bytes of payload plus room for the tag, because sealing and opening both work in place on
    // this one buffer.
    std::vector<std::uint8_t> buffer(64 + kAeadTagSize, 0x5a);
    ASSERT_TRUE(from->sender.seal(7, buffer.data(), 64));
    ASSERT_TRUE(to->openers.run(0, 7, buffer.data(), 64));
    EXPECT_EQ(buffer[10], 0x5a);
    // The buffer holds plaintext again after the opening above, so it can be sealed a second time.
    // The counter moves from 7 to 8 so that no nonce repeats under the same key. Sealing on lane 2
    // and opening on lane 1 shows that lanes need not match.
    ASSERT_TRUE(from->sealers.run(2, 8, buffer.data(), 64));
    ASSERT_TRUE(to->openers.run(1, 8, buffer.data(), 64));
    EXPECT_EQ(buffer[10], 0x5a);
  }
}

TEST(Handshake, CompletesWithAndWithoutPresharedKey) {
  for (bool withPsk : {false, true}) {
    Key psk;
    if (withPsk) psk = generatePrivateKey();
    // Both sides get the same value in either pass: the generated key, or the default Key when
    // withPsk is false.
    Pair pair(psk, psk);
    const auto now = Clock::now();
    auto initiation = createInitiation(pair.initiator.identity, pair.initiator.handshake, 11);
    ASSERT_TRUE(initiation);
    auto remote = consumeInitiation(pair.responder.identity, *initiation, pair.lookup(), now);
    ASSERT_TRUE(remote);
    EXPECT_EQ(*remote, pair.initiator.identity.publicKey);
    // Answers the initiation just consumed, whose state is kept in the responder's Handshake, so
    // this must come after consumeInitiation.
    auto response = createResponse(pair.responder.handshake, 22);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->receiver, 11u);
    ASSERT_TRUE(consumeResponse(pair.initiator.identity, pair.initiator.handshake, *response));

    // A Handshake keeps the exchange this side started in ours and the one its peer started in
    // theirs, so the two ends of one session derive from different members.
    auto initiatorKeys = deriveKeypair(pair.initiator.handshake.ours, now);
    auto responderKeys = deriveKeypair(pair.responder.handshake.theirs, now);
    ASSERT_TRUE(initiatorKeys && responderKeys);
    EXPECT_TRUE(initiatorKeys->initiator);
    EXPECT_FALSE(responderKeys->initiator);
    // Each side picks its own index and addresses packets with the other's: the initiator chose 11
    // and sends to 22, the responder the reverse.
    EXPECT_EQ(initiatorKeys->remoteIndex, 22u);
    EXPECT_EQ(responderKeys->remoteIndex, 11u);
    expectSessionsMatch(*initiatorKeys, *responderKeys);
    // Deriving the keys uses up the handshake state, so the same exchange cannot yield a second
    // keypair.
    EXPECT_EQ(pair.initiator.handshake.ours.state, HandshakeProgress::State::Zeroed);
  }
}

// Both sides initiate before either sees the other's initiation. Each answers
// the other's, and each one's own initiation still completes with the answer
// to it: two sessions, each pairing one side's initiator keys with the other's
// responder keys.
TEST(Handshake, CrossingInitiationsBothComplete) {
  Pair pair;
  Side& a = pair.initiator;
  Side& b = pair.responder;
  const auto now = Clock::now();
  auto fromA = createInitiation(a.identity, a.handshake, 1);
  auto fromB = createInitiation(b.identity, b.handshake, 2);
  ASSERT_TRUE(fromA && fromB);

  // Builds a lookup that ignores the key it is given, since each side has just one peer here. The
  // side is held by reference, so the handshake updated is the one in the pair.
  auto handshakeOf = [](Side& side) { return [&side](const PublicKey&) { return &side.handshake; }; };
  // Consuming the peer's initiation must leave this side's own pending one intact: both are needed
  // below.
  ASSERT_TRUE(consumeInitiation(a.identity, *fromB, handshakeOf(a), now));
  ASSERT_TRUE(consumeInitiation(b.identity, *fromA, handshakeOf(b), now));
  // The name tells who receives it: a answers fromB with index 3, and b answers fromA with index
  // 4.
  auto toB = createResponse(a.handshake, 3);
  auto toA = createResponse(b.handshake, 4);
  ASSERT_TRUE(toA && toB);
  auto aAnswered = deriveKeypair(a.handshake.theirs, now);
  auto bAnswered = deriveKeypair(b.handshake.theirs, now);

  ASSERT_TRUE(consumeResponse(a.identity, a.handshake, *toA));
  ASSERT_TRUE(consumeResponse(b.identity, b.handshake, *toB));
  auto aInitiated = deriveKeypair(a.handshake.ours, now);
  auto bInitiated = deriveKeypair(b.handshake.ours, now);
  ASSERT_TRUE(aAnswered && bAnswered && aInitiated && bInitiated);
  // The exchange a started was answered by b under index 4, and the one b started by a under index
  // 3.
  EXPECT_EQ(aInitiated->remoteIndex, 4u);
  EXPECT_EQ(bInitiated->remoteIndex, 3u);
  expectSessionsMatch(*aInitiated, *bAnswered);
  expectSessionsMatch(*bInitiated, *aAnswered);
}

TEST(Handshake, RefusesReplaysFloodsStrangersAndWrongKeys) {
  Pair pair;
  const auto now = Clock::now();
  auto initiation = createInitiation(pair.initiator.identity, pair.initiator.handshake, 1);
  ASSERT_TRUE(initiation);
  // Accepted, and so the baseline for the refusals below. Time is passed in, which lets the later
  // cases shift it without sleeping.
  ASSERT_TRUE(consumeInitiation(pair.responder.identity, *initiation, pair.lookup(), now));
  // The same message again carries a timestamp already seen.
  EXPECT_FALSE(consumeInitiation(pair.responder.identity, *initiation, pair.lookup(), now + std::chrono::seconds(1)));

  // A fresh initiation too soon after the last one is a flood.
  auto second = createInitiation(pair.initiator.identity, pair.initiator.handshake, 2);
  EXPECT_FALSE(consumeInitiation(pair.responder.identity, *second, pair.lookup(), now + std::chrono::milliseconds(1)));

  // An unknown sender, or a tampered message, gets nothing.
  auto third = createInitiation(pair.initiator.identity, pair.initiator.handshake, 3);
  EXPECT_FALSE(consumeInitiation(pair.responder.identity, *third, [](const PublicKey&) { return nullptr; }, now));
  third->encryptedStatic[0] ^= 1;
  // One flipped bit makes the encrypted static key fail authentication. The time is two seconds
  // on, so the message is not refused merely for following the first too closely.
  EXPECT_FALSE(consumeInitiation(pair.responder.identity, *third, pair.lookup(), now + std::chrono::seconds(2)));

  // Different preshared keys: the response does not authenticate.
  Pair mismatched(generatePrivateKey(), generatePrivateKey());
  auto init = createInitiation(mismatched.initiator.identity, mismatched.initiator.handshake, 5);
  // Succeeds despite the mismatch, because the preshared key is only mixed in with the response.
  ASSERT_TRUE(consumeInitiation(mismatched.responder.identity, *init, mismatched.lookup(), now));
  auto response = createResponse(mismatched.responder.handshake, 6);
  ASSERT_TRUE(response);
  EXPECT_FALSE(consumeResponse(mismatched.initiator.identity, mismatched.initiator.handshake, *response));
  // A response to an index we never used is ignored as well.
  response->receiver = 99;
  EXPECT_FALSE(consumeResponse(mismatched.initiator.identity, mismatched.initiator.handshake, *response));
}

TEST(Cookies, Mac1AndCookieReplyRoundTrip) {
  StaticIdentity responder = makeIdentity();
  CookieChecker checker;
  checker.setLocalPublicKey(responder.publicKey);
  CookieGenerator generator(responder.publicKey);
  const base::Ipv4Endpoint source{base::Ipv4Address(240, 0, 0, 1), 4000};
  const auto now = Clock::now();

  MessageInitiation message{};
  message.type = 1;
  // A view of message, not a copy: the MACs written through it are what message.mac1 reads below.
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&message), sizeof(message));
  generator.addMacs(bytes, mac1Offset<MessageInitiation>(), mac2Offset<MessageInitiation>(), now);
  EXPECT_TRUE(checker.checkMac1(bytes, mac1Offset<MessageInitiation>()));
  EXPECT_FALSE(checker.checkMac2(bytes, mac2Offset<MessageInitiation>(), source)) << "no cookie yet";

  // The reply is tied to this message's MAC1, which the generator needs to accept it, so addMacs
  // has to run first.
  auto reply = checker.makeReply(message.sender, message.mac1, source);
  ASSERT_TRUE(generator.consumeReply(reply, now));
  EXPECT_FALSE(generator.consumeReply(reply, now)) << "a reply is good for one message only";
  // The same message is stamped again, now that the generator holds a cookie from which to compute
  // MAC2.
  generator.addMacs(bytes, mac1Offset<MessageInitiation>(), mac2Offset<MessageInitiation>(), now);
  EXPECT_TRUE(checker.checkMac2(bytes, mac2Offset<MessageInitiation>(), source));
  EXPECT_FALSE(checker.checkMac2(bytes, mac2Offset<MessageInitiation>(), {source.address, 4001}))
      << "the cookie is bound to the sender's address and port";

  // A message for another public key fails MAC1.
  CookieGenerator stranger(makeIdentity().publicKey);
  // Overwrites the valid MACs in the same bytes with ones keyed to a different public key.
  stranger.addMacs(bytes, mac1Offset<MessageInitiation>(), mac2Offset<MessageInitiation>(), now);
  EXPECT_FALSE(checker.checkMac1(bytes, mac1Offset<MessageInitiation>()));
}

}  // namespace
}  // namespace halvirvpn::wireguard
