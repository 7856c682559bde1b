// The four message layouts of the protocol, byte for byte as on the wire
// (integers little-endian).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "wireguard/crypto.h"

namespace halvirvpn::wireguard {

static_assert(std::endian::native == std::endian::little, "message structs assume a little-endian host");

enum class MessageType : std::uint32_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr std::size_t kTimestampSize = 12;

struct MessageInitiation {
  std::uint32_t type;  // type in the low byte, three reserved zero bytes above it
  std::uint32_t sender;
  PublicKey ephemeral;
  std::array<std::uint8_t, kKeySize + kAeadTagSize> encryptedStatic;
  std::array<std::uint8_t, kTimestampSize + kAeadTagSize> encryptedTimestamp;
  Mac mac1;
  Mac mac2;
};

struct MessageResponse {
  std::uint32_t type;
  std::uint32_t sender;
  std::uint32_t receiver;
  PublicKey ephemeral;
  std::array<std::uint8_t, kAeadTagSize> encryptedNothing;
  Mac mac1;
  Mac mac2;
};

struct MessageCookieReply {
  std::uint32_t type;
  std::uint32_t receiver;
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::array<std::uint8_t, kMacSize + kAeadTagSize> encryptedCookie;
};

// Followed by the encrypted packet and its tag.
struct MessageTransportHeader {
  std::uint32_t type;
  std::uint32_t receiver;
  std::uint64_t counter;
};

static_assert(sizeof(MessageInitiation) == 148);
static_assert(sizeof(MessageResponse) == 92);
static_assert(sizeof(MessageCookieReply) == 64);
static_assert(sizeof(MessageTransportHeader) == 16);

inline constexpr std::size_t kTransportHeaderSize = sizeof(MessageTransportHeader);
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;  // a keepalive
// Plaintext is padded to a multiple of this before encryption.
inline constexpr std::size_t kPaddingMultiple = 16;

// Offsets of the MACs: each covers the message bytes before it.
template <typename Message>
constexpr std::size_t mac1Offset() {
  return offsetof(Message, mac1);
}
template <typename Message>
constexpr std::size_t mac2Offset() {
  return offsetof(Message, mac2);
}

// The message type of a datagram, read from its first four bytes.
inline std::optional<MessageType> messageTypeOf(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t type = 0;
  std::memcpy(&type, datagram.data(), sizeof(type));
  if (type < 1 || type > 4) return std::nullopt;
  return static_cast<MessageType>(type);
}

template <typename Message>
Message readMessage(std::span<const std::uint8_t> datagram) {
  Message message;
  std::memcpy(&message, datagram.data(), sizeof(Message));
  return message;
}

template <typename Message>
std::span<const std::uint8_t> asBytes(const Message& message) {
  return {reinterpret_cast<const std::uint8_t*>(&message), sizeof(Message)};
}

}  // namespace halvirvpn::wireguard
