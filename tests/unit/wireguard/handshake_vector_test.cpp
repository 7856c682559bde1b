// A whole handshake and one transport message each way from fixed keys,
// ephemerals, indices, timestamp and counters, against known answers that did not come
// from our code: handshake_vector.py beside this file computes them from the
// protocol paper's description, on Python's standard library and the
// `cryptography` package. Its output, pasted below, is the vector; its fixed
// inputs are repeated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/codec.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"

namespace halvirvpn::wireguard {
namespace {

constexpr char kInitiation[] =
    "0100000044332211883186b800b41d5cf0429695da9b3cc4f328ebcd184a6e482fa578c103f06c77fa6ff1a71203eaf305dc6260f1911ba7"
    "d914db25d127ce39ef62f6c6467fb8a777377a28376c744882e58802dabbe0882d2440df1460a78f525fffe0e3f861e16d6292038a343f63"
    "57f307e51e3b955ef66bd7d71636214c70aaa7c900000000000000000000000000000000";
constexpr char kResponse[] =
    "0200000088776655443322113a553d74792d727efa9b9a4cde3da1ad93f1a2d0c09cb639b1a3c0fda14cbe2410f1e953b18370336ea19fd1"
    "26f15711027815f4582c5c35d01ed58538ecc9d000000000000000000000000000000000";
constexpr char kTransportFromInitiator[] =
    "04000000887766550100000000000000495c0ad74176a14ddc7a437154ef0221aa3dd56abd650b855209822797c98491bffdc0421cae602b"
    "db79de1f1deef28a";
constexpr char kTransportFromResponder[] =
    "04000000443322110807060504030201e57c10888aba720c0d450f26dfc13578b084697b5581b7202fa9f8a123202bc09a6e48c41259997e"
    "58d6e9fda62a0176";

constexpr std::uint32_t kInitiatorIndex = 0x11223344;
constexpr std::uint32_t kResponderIndex = 0x55667788;
constexpr std::size_t kPayloadSize = 32;

// 32 consecutive byte values from `first`: the script's fixed secrets.
Key keyFrom(std::uint8_t first) {
  Key key;
  for (std::size_t i = 0; i < kKeySize; ++i) key.bytes[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

StaticIdentity identityFrom(std::uint8_t first) {
  StaticIdentity identity;
  identity.privateKey = keyFrom(first);
  identity.publicKey = *publicKeyOf(*identity.privateKey);
  return identity;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::hexDecode(text);
  if (!bytes) return {};
  return {reinterpret_cast<const std::uint8_t*>(bytes->data()),
          reinterpret_cast<const std::uint8_t*>(bytes->data() + bytes->size())};
}

std::string hex(Bytes bytes) { return base::hexEncode({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}); }

template <typename Message>
std::span<std::uint8_t> bytesOf(Message& message) {
  return {reinterpret_cast<std::uint8_t*>(&message), sizeof(Message)};
}

// 2^62 + 10 + 1700000000 seconds and 500000000 ns, big-endian.
Timestamp fixedTimestamp() {
  const std::uint64_t seconds = (std::uint64_t{1} << 62) + 10 + 1700000000;
  const std::uint32_t nanoseconds = 500000000;
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
  return out;
}

// A transport message carrying `payload` under `keypair`.
std::string seal(Keypair& keypair, std::uint64_t counter, const std::vector<std::uint8_t>& payload) {
  MessageTransportHeader header{static_cast<std::uint32_t>(MessageType::Transport), keypair.remoteIndex, counter};
  std::vector<std::uint8_t> message(sizeof(header) + payload.size() + kAeadTagSize);
  std::memcpy(message.data(), &header, sizeof(header));
  std::copy(payload.begin(), payload.end(), message.begin() + sizeof(header));
  if (!keypair.sender.seal(counter, message.data() + sizeof(header), payload.size())) return "seal failed";
  return hex(message);
}

std::vector<std::uint8_t> payloadFrom(std::uint8_t first) {
  std::vector<std::uint8_t> payload(kPayloadSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(first + i);
  return payload;
}

TEST(HandshakeVector, MessagesAndSessionsMatchAnIndependentImplementation) {
  const StaticIdentity initiator = identityFrom(0x01), responder = identityFrom(0x41);
  const Key psk = keyFrom(0xe0);
  Handshake atInitiator, atResponder;
  atInitiator.remoteStatic = responder.publicKey;
  atInitiator.presharedKey = psk;
  atInitiator.setIdentity(initiator);
  atResponder.remoteStatic = initiator.publicKey;
  atResponder.presharedKey = psk;
  atResponder.setIdentity(responder);
  const auto now = Clock::now();

  // Our initiation, MAC1 included, is the expected one byte for byte.
  auto initiation = createInitiation(initiator, atInitiator, kInitiatorIndex, keyFrom(0x81), fixedTimestamp());
  ASSERT_TRUE(initiation);
  CookieGenerator(responder.publicKey)
      .addMacs(bytesOf(*initiation), mac1Offset<MessageInitiation>(), mac2Offset<MessageInitiation>(), now);
  EXPECT_EQ(hex(bytesOf(*initiation)), kInitiation);

  // The responder takes the expected initiation and answers with the expected response.
  const auto expectedInitiation = unhex(kInitiation);
  CookieChecker responderMacs;
  responderMacs.setLocalPublicKey(responder.publicKey);
  EXPECT_TRUE(responderMacs.checkMac1(expectedInitiation, mac1Offset<MessageInitiation>()));
  auto lookup = [&](const PublicKey& key) { return key == initiator.publicKey ? &atResponder : nullptr; };
  auto remote = consumeInitiation(responder, readMessage<MessageInitiation>(expectedInitiation), lookup, now);
  ASSERT_TRUE(remote);
  EXPECT_EQ(*remote, initiator.publicKey);
  auto response = createResponse(atResponder, kResponderIndex, keyFrom(0xc1));
  ASSERT_TRUE(response);
  CookieGenerator(initiator.publicKey)
      .addMacs(bytesOf(*response), mac1Offset<MessageResponse>(), mac2Offset<MessageResponse>(), now);
  EXPECT_EQ(hex(bytesOf(*response)), kResponse);

  // The initiator takes the expected response; both sides derive the
  // expected sessions: each seals the expected transport message and opens
  // the other side's.
  const auto expectedResponse = unhex(kResponse);
  CookieChecker initiatorMacs;
  initiatorMacs.setLocalPublicKey(initiator.publicKey);
  EXPECT_TRUE(initiatorMacs.checkMac1(expectedResponse, mac1Offset<MessageResponse>()));
  ASSERT_TRUE(consumeResponse(initiator, atInitiator, readMessage<MessageResponse>(expectedResponse)));
  auto initiatorKeys = deriveKeypair(atInitiator.ours, now);
  auto responderKeys = deriveKeypair(atResponder.theirs, now);
  ASSERT_TRUE(initiatorKeys && responderKeys);

  struct Direction {
    Keypair& from;
    Keypair& to;
    std::uint64_t counter;
    std::vector<std::uint8_t> payload;
    const char* expected;
  };
  for (const Direction& d :
       {Direction{*initiatorKeys, *responderKeys, 1, payloadFrom(0), kTransportFromInitiator},
        Direction{*responderKeys, *initiatorKeys, 0x0102030405060708, payloadFrom(100), kTransportFromResponder}}) {
    EXPECT_EQ(seal(d.from, d.counter, d.payload), d.expected);
    auto message = unhex(d.expected);
    ASSERT_TRUE(d.to.openers.run(0, d.counter, message.data() + kTransportHeaderSize, kPayloadSize));
    EXPECT_TRUE(std::equal(d.payload.begin(), d.payload.end(), message.begin() + kTransportHeaderSize));
  }
}

}  // namespace
}  // namespace halvirvpn::wireguard
