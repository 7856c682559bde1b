/*
 * Computes and checks the two MACs of handshake messages and passes cookies between the two sides.
 * The checker derives a cookie from a rotating secret and the sender's address and port, and seals
 * it in a reply tied to the MAC1 of the message it answers. The generator remembers the MAC1 it
 * wrote last, opens the reply with it and uses the cookie for MAC2 in later messages. Both sides
 * derive their fixed keys from the public key of the message's recipient.
 */
#include "wireguard/cookie.h"

#include <array>
#include <cstring>
#include <string_view>

namespace halvirvpn::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes label(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The label makes this key differ from the cookie key, which comes from the same public key.
Hash mac1KeyFor(const PublicKey& publicKey) { return hash({label(kLabelMac1), publicKey}); }

Key cookieKeyFor(const PublicKey& publicKey) {
  Key key;
  key.bytes = hash({label(kLabelCookie), publicKey});
  return key;
}

}  // namespace

void CookieChecker::setLocalPublicKey(const std::optional<PublicKey>& publicKey) {
  haveKey_ = publicKey.has_value();
  if (!haveKey_) return;
  mac1Key_ = mac1KeyFor(*publicKey);
  cookieKey_ = cookieKeyFor(*publicKey);
}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> message, std::size_t mac1At) const {
  if (!haveKey_) return false;
  Mac expected = mac(mac1Key_, message.first(mac1At));
  // Comparing in constant time keeps the timing from showing how many bytes matched.
  return constantTimeEqual(expected, message.subspan(mac1At, kMacSize));
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> message, std::size_t mac2At,
                              const base::Ipv4Endpoint& source) {
  Mac cookie = cookieFor(source);
  Mac expected = mac(cookie, message.first(mac2At));
  return constantTimeEqual(expected, message.subspan(mac2At, kMacSize));
}

// Does not test haveKey_, so a public key must be set first; a message that passed checkMac1
// implies one.
MessageCookieReply CookieChecker::makeReply(std::uint32_t receiver, const Mac& mac1,
                                            const base::Ipv4Endpoint& source) {
  MessageCookieReply reply{};
  reply.type = static_cast<std::uint32_t>(MessageType::CookieReply);
  reply.receiver = receiver;
  randomFill(reply.nonce);
  Mac cookie = cookieFor(source);
  xaeadSeal(cookieKey_, reply.nonce, cookie, mac1, reply.encryptedCookie);
  return reply;
}

Mac CookieChecker::cookieFor(const base::Ipv4Endpoint& source) {
  // Read before the lock, so another thread may have set secretBorn_ slightly later; the negative
  // difference then causes no refresh.
  const auto now = Clock::now();
  std::lock_guard lock(secretMutex_);
  // Cookies are recomputed, not stored per sender, so replacing the secret ends all earlier ones.
  if (!secretBorn_ || now - *secretBorn_ > kCookieRefreshTime) {
    randomFill(secret_.bytes);
    secretBorn_ = now;
  }
  auto address = source.address.bytes();
  // The port goes in high byte first: 51820 gives 0xca, 0x6c.
  std::array<std::uint8_t, 6> tag{address[0], address[1], address[2], address[3],
                                  static_cast<std::uint8_t>(source.port >> 8), static_cast<std::uint8_t>(source.port)};
  return mac(secret_, tag);
}

CookieGenerator::CookieGenerator(const PublicKey& peerPublicKey)
    : mac1Key_(mac1KeyFor(peerPublicKey)), cookieKey_(cookieKeyFor(peerPublicKey)) {}

void CookieGenerator::addMacs(std::span<std::uint8_t> message, std::size_t mac1At, std::size_t mac2At,
                              Clock::time_point now) {
  Mac mac1 = mac(mac1Key_, message.first(mac1At));
  // Must be in place before MAC2 is computed, since MAC2 covers it.
  std::memcpy(message.data() + mac1At, mac1.data(), kMacSize);
  lastMac1_ = mac1;
  Mac mac2{};
  if (cookieReceived_ && now - *cookieReceived_ < kCookieRefreshTime) mac2 = mac(cookie_, message.first(mac2At));
  // Written even without a fresh cookie, so the field then holds zeros and not old bytes.
  std::memcpy(message.data() + mac2At, mac2.data(), kMacSize);
}

bool CookieGenerator::consumeReply(const MessageCookieReply& reply, Clock::time_point now) {
  if (!lastMac1_) return false;
  Mac cookie{};
  // A failed open changes neither the stored cookie nor lastMac1_, so the genuine reply can still
  // be taken afterwards.
  if (!xaeadOpen(cookieKey_, reply.nonce, reply.encryptedCookie, *lastMac1_, cookie)) return false;
  cookie_ = cookie;
  cookieReceived_ = now;
  // One reply per message: a replayed reply finds no MAC1 to match.
  lastMac1_.reset();
  return true;
}

}  // namespace halvirvpn::wireguard
