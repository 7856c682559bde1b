/*
 * Decodes WireGuard key text into 32 raw bytes and draws X25519 key pairs with OpenSSL. Both
 * decoders share one base64 step that skips line breaks; the preshared one then also demands the
 * exact canonical spelling. A key that is returned is the caller's to wipe.
 */
#include "tunnel/keys.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/text.h"

namespace halvirvpn::tunnel {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

bool allZero(const Key& key) {
  return std::all_of(key.begin(), key.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Decodes standard base64 into exactly 32 bytes; the scratch buffer is wiped.
std::optional<Key> decodeKeyBytes(std::string_view text) {
  auto decoded = base::base64Decode(text, /*ignoreLineBreaks=*/true);
  if (!decoded) return std::nullopt;
  std::optional<Key> key;
  // Any other length leaves `key` empty, and the buffer is wiped either way.
  if (decoded->size() == kKeySize) {
    key.emplace();
    std::copy(decoded->begin(), decoded->end(), key->begin());
  }
  base::secureZero(*decoded);
  return key;
}

}  // namespace

KeyPair::~KeyPair() { base::secureZero(privateKey); }

base::Result<Key> decodeWireGuardKey(std::string_view text) {
  auto key = decodeKeyBytes(text);
  if (!key || allZero(*key)) {
    if (key) base::secureZero(*key);
    return base::makeError("invalid key");
  }
  return *key;
}

base::Result<Key> decodePresharedKey(std::string_view text) {
  const base::Error invalid("invalid preshared key");
  if (text.empty() || base::containsUnicodeWhiteSpace(text)) return invalid;
  auto key = decodeKeyBytes(text);
  if (!key) return invalid;
  // Encoding again exposes a different spelling of the same bytes. In the 44 characters for 32
  // bytes, the 43rd carries 4 bits of key and 2 spare ones, so several characters there could
  // decode alike.
  std::string canonical = base::base64Encode(*key);
  const bool ok = canonical == text && !allZero(*key);
  base::secureZero(canonical);
  if (!ok) {
    base::secureZero(*key);
    return invalid;
  }
  return *key;
}

base::Result<KeyPair> generateKeyPair() {
  Key privateKey;
  base::randomBytes(privateKey);
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(privateKey.data()),
                                            privateKey.size()));
  Key publicKey{};
  // Goes in as the room available and comes back as the bytes written; both must be 32.
  std::size_t publicSize = publicKey.size();
  // A null pkey ends the test before OpenSSL is asked for the public half.
  const bool derived = pkey && EVP_PKEY_get_raw_public_key(
                                   pkey.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &publicSize) == 1 &&
                       publicSize == publicKey.size();
  if (!derived) {
    base::secureZero(privateKey);
    return base::makeError("could not derive the X25519 public key");
  }
  KeyPair pair;
  pair.privateKey = base::base64Encode(privateKey);
  pair.publicKey = base::base64Encode(publicKey);
  base::secureZero(privateKey);
  return pair;
}

}  // namespace halvirvpn::tunnel
