// Thin wrappers over the primitives of the protocol: BLAKE2s hashing, keyed
// MACs and HMAC, the HKDF built on them, X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include <openssl/evp.h>

namespace halvirvpn::wireguard {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kXNonceSize = 24;

using Bytes = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kKeySize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;

void wipe(void* data, std::size_t size);

// 32 secret bytes, wiped when they go away.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};

  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { clear(); }
  void clear() { wipe(bytes.data(), bytes.size()); }
  bool isZero() const;
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  operator Bytes() const { return bytes; }
};

bool constantTimeEqual(Bytes a, Bytes b);
void randomFill(std::span<std::uint8_t> out);

// BLAKE2s-256 of the concatenated parts.
Hash hash(std::initializer_list<Bytes> parts);
// BLAKE2s keyed with `key`, 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC-BLAKE2s of the concatenated parts.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// HKDF over HMAC-BLAKE2s: outputs 1, 2 or 3 keys derived from the chaining
// key and the input.
void kdf(Bytes chainingKey, Bytes input, std::span<Key* const> outputs);

Key generatePrivateKey();
std::optional<PublicKey> publicKeyOf(const Key& privateKey);
// X25519; empty when the peer's point gives the all-zero shared secret.
std::optional<Key> dh(const Key& privateKey, const PublicKey& publicKey);

// One-shot ChaCha20-Poly1305 (RFC 8439). `out` holds plaintext + tag.
bool aeadSeal(const Key& key, const AeadNonce& nonce, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out);
bool aeadOpen(const Key& key, const AeadNonce& nonce, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out);
// The same with the protocol's nonce: 32 zero bits, then the 64-bit counter
// little-endian.
bool aeadSeal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out);
bool aeadOpen(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out);

bool xaeadSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out);
bool xaeadOpen(Bytes key, Bytes nonce, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out);

// ChaCha20-Poly1305 for the data path, keyed once per session and used in
// place with only the nonce set per packet. Each message takes one call for
// its keystream (the Poly1305 key's block and the data's blocks together, in
// whole blocks) and the MAC is computed over the ciphertext apart: sealing
// through the combined AEAD cipher costs two extra single-block calls per
// message (the MAC key and the partial last block) and a parameter look-up
// by name for the tag. Messages have no additional data. The one-shot
// functions above stay the reference it is tested against.
class AeadContext {
 public:
  explicit AeadContext(const Key& key);
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  bool valid() const { return cipher_ != nullptr && mac_ != nullptr; }
  // Encrypts data[0..length) in place and writes the tag after it.
  bool seal(std::uint64_t counter, std::uint8_t* data, std::size_t length);
  // Decrypts data[0..length) in place, checking the tag that follows it;
  // on a bad tag the data is wiped.
  bool open(std::uint64_t counter, std::uint8_t* data, std::size_t length);

 private:
  bool run(bool encrypt, std::uint64_t counter, std::uint8_t* data, std::size_t length, std::uint8_t* tag);

  EVP_CIPHER_CTX* cipher_ = nullptr;  // ChaCha20 with the session's key
  EVP_MAC_CTX* mac_ = nullptr;        // Poly1305, keyed per message
};

}  // namespace halvirvpn::wireguard
