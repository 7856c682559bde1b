// MAC1 and MAC2 on handshake messages, and the cookie replies that make a
// sender under suspicion prove it owns its address before we spend a
// Diffie-Hellman on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "base/address.h"
#include "wireguard/constants.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace halvirvpn::wireguard {

// Our side: checks the MACs of messages sent to us and makes cookie replies.
class CookieChecker {
 public:
  // Keys follow our public key; none until we have one.
  void setLocalPublicKey(const std::optional<PublicKey>& publicKey);

  // `message` is a whole initiation or response; offsets from messages.h.
  bool checkMac1(std::span<const std::uint8_t> message, std::size_t mac1At) const;
  bool checkMac2(std::span<const std::uint8_t> message, std::size_t mac2At, const base::Ipv4Endpoint& source);
  MessageCookieReply makeReply(std::uint32_t receiver, const Mac& mac1, const base::Ipv4Endpoint& source);

 private:
  Mac cookieFor(const base::Ipv4Endpoint& source);

  bool haveKey_ = false;
  Hash mac1Key_{};
  Key cookieKey_;
  std::mutex secretMutex_;  // the secret rotates; MAC2 checks and replies may race
  Key secret_;
  std::optional<Clock::time_point> secretBorn_;
};

// The peer's side of our messages to it: adds MAC1 and, while we hold a fresh
// cookie from it, MAC2.
class CookieGenerator {
 public:
  explicit CookieGenerator(const PublicKey& peerPublicKey);

  // `message` is the whole message with its MAC fields to fill in.
  void addMacs(std::span<std::uint8_t> message, std::size_t mac1At, std::size_t mac2At, Clock::time_point now);
  // Takes the cookie from a reply to the last message we sent; false if the
  // reply does not authenticate.
  bool consumeReply(const MessageCookieReply& reply, Clock::time_point now);

 private:
  Hash mac1Key_;
  Key cookieKey_;
  Mac cookie_{};
  std::optional<Clock::time_point> cookieReceived_;
  std::optional<Mac> lastMac1_;
};

}  // namespace halvirvpn::wireguard
