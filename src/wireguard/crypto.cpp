/*
 * Does the cryptography of the tunnel on top of OpenSSL and libsodium. The free functions keep no
 * state of their own between calls: each builds a context, uses it and frees it, with the hash
 * pass of hmac() as the base of kdf(). The single-message ChaCha20-Poly1305 calls all end in
 * aeadOneShot(), while AeadContext keeps its cipher and MAC contexts alive and goes through run()
 * for both directions. Failures come back as false or an empty optional, and buffers that held
 * rejected plaintext are wiped first.
 */
#include "wireguard/crypto.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace halvirvpn::wireguard {
namespace {

constexpr std::size_t kBlake2sBlockSize = 64;

// These deleters let unique_ptr free OpenSSL objects on every early return; unique_ptr doesn't
// call them for a null pointer.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Leaves the first four bytes zero and writes the counter least significant byte first: 0x0102
// gives nonce[4] = 0x02 and nonce[5] = 0x01. Under one key a counter must not be used to seal
// twice, since equal nonces give equal keystreams.
AeadNonce nonceFor(std::uint64_t counter) {
  AeadNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// The lookup by name runs once, on first use; the method object is then shared by all callers for
// the life of the process.
EVP_MAC* blake2sMac() {
  static EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return fetched;
}

// One AEAD operation on a context that is already keyed; `nonce` sets the IV.
bool aeadRun(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* nonce, Bytes aad, const std::uint8_t* in,
             std::size_t length, std::uint8_t* out, std::uint8_t* tag) {
  int n = 0;
  // Null cipher and key arguments keep what the context already has, so only the IV and the
  // direction change.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) != 1) return false;
  // A null output pointer marks the input as additional data, which must go in before any message
  // bytes.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (length > 0 && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) != 1) return false;
  // When decrypting, the expected tag has to be in place before the final call, because that call
  // does the comparison; when encrypting, the tag exists only after it.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + length, &n) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1;
}

constexpr std::size_t kChaChaBlock = 64;
// Keystream made per cipher call: the first call of a message starts with
// the block of the Poly1305 key.
constexpr std::size_t kStreamChunk = 4096;
// ChaCha20 XORs its input with the keystream, so encrypting zeros yields the bare keystream.
const std::uint8_t kZeroBlocks[kStreamChunk] = {};

EVP_MAC* poly1305Mac() {
  static EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return fetched;
}

// Sixteen bytes per step in vector registers; the compiler's own loop
// vectoriser leaves this loop scalar because the two ranges may overlap.
void xorInto(std::uint8_t* data, const std::uint8_t* stream, std::size_t length) {
  using Lane = std::uint64_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  // Takes whole 16-byte lanes and leaves the tail to the byte loop: 100 bytes are six lanes and
  // four single bytes. The memcpy calls allow data and stream to have any alignment.
  for (; i + sizeof(Lane) <= length; i += sizeof(Lane)) {
    Lane a, b;
    std::memcpy(&a, data + i, sizeof a);
    std::memcpy(&b, stream + i, sizeof b);
    a ^= b;
    std::memcpy(data + i, &a, sizeof a);
  }
  for (; i < length; ++i) data[i] ^= stream[i];
}

bool aeadOneShot(const Key& key, bool encrypt, const AeadNonce& nonce, Bytes in, Bytes aad,
                 std::span<std::uint8_t> out) {
  // For a ciphertext shorter than a tag this subtraction wraps around; the check on the next line
  // returns before the value is used.
  const std::size_t length = encrypt ? in.size() : in.size() - kAeadTagSize;
  if ((!encrypt && in.size() < kAeadTagSize) || out.size() < (encrypt ? length + kAeadTagSize : length)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt) != 1) {
    return false;
  }
  std::array<std::uint8_t, kAeadTagSize> tag{};
  if (!encrypt) std::memcpy(tag.data(), in.data() + length, kAeadTagSize);
  // Decryption writes plaintext to `out` before the tag is checked, so a failure must wipe it or
  // the caller would hold unauthenticated bytes.
  if (!aeadRun(ctx.get(), encrypt, nonce.data(), aad, in.data(), length, out.data(), tag.data())) {
    wipe(out.data(), length);
    return false;
  }
  if (encrypt) std::memcpy(out.data() + length, tag.data(), kAeadTagSize);
  return true;
}

}  // namespace

// OPENSSL_cleanse is used rather than memset because a compiler may drop a memset on memory that
// is about to die.
void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Looks at all the bytes whatever their values, so the time taken doesn't tell where a secret key
// has its first nonzero byte.
bool Key::isZero() const { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

// Only the contents are compared in constant time; a difference in length returns at once. Two
// empty spans are equal.
bool constantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void randomFill(std::span<std::uint8_t> out) {
  // libsodium's generator draws on the operating system and never fails once initialised.
  [[maybe_unused]] static const int ready = sodium_init();
  randombytes_buf(out.data(), out.size());
}

Hash hash(std::initializer_list<Bytes> parts) {
  Hash out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr);
  for (Bytes part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  Mac out{};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(blake2sMac()));
  // BLAKE2SMAC gives 32 bytes by default, so the size parameter is what selects the 16-byte
  // output. The parameter array points at `size`, which must therefore outlive the init call.
  std::size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1) {
    // A failed MAC must never match a real one: fill with fresh randomness.
    randomFill(out);
  }
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // A key shorter than the block is padded with zeros: 32 bytes of key leave 32 zero bytes, which
  // become 0x36 in the inner pad and 0x5c in the outer one.
  std::array<std::uint8_t, kBlake2sBlockSize> inner{}, outer{};
  std::memcpy(inner.data(), key.data(), std::min(key.size(), kBlake2sBlockSize));
  outer = inner;
  for (auto& b : inner) b ^= 0x36;
  for (auto& b : outer) b ^= 0x5c;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Hash innerHash{}, out{};
  unsigned int length = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx.get(), inner.data(), inner.size());
  for (Bytes part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  EVP_DigestFinal_ex(ctx.get(), innerHash.data(), &length);
  // Initialising again resets the same context for the outer pass, which hashes the outer pad and
  // then the inner digest.
  EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx.get(), outer.data(), outer.size());
  EVP_DigestUpdate(ctx.get(), innerHash.data(), innerHash.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  wipe(inner.data(), inner.size());
  wipe(outer.data(), outer.size());
  wipe(innerHash.data(), innerHash.size());
  return out;
}

// The first HMAC condenses the input into a secret; each output is then an HMAC of the previous
// output and a one-byte index from 1. For two keys: T1 = HMAC(secret, 0x01), T2 = HMAC(secret, T1
// | 0x02). Outputs are written only after the secret is computed, so one of them may be the
// chaining key itself. The pointers must not be null.
void kdf(Bytes chainingKey, Bytes input, std::span<Key* const> outputs) {
  Hash secret = hmac(chainingKey, {input});
  Hash previous{};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    previous = i == 0 ? hmac(secret, {Bytes(&counter, 1)}) : hmac(secret, {previous, Bytes(&counter, 1)});
    outputs[i]->bytes = previous;
  }
  wipe(secret.data(), secret.size());
  wipe(previous.data(), previous.size());
}

Key generatePrivateKey() {
  Key key;
  randomFill(key.bytes);
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below it
  // set. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f and one of 0x00
  // becomes 0x40.
  key.bytes[0] &= 248;
  key.bytes[31] = (key.bytes[31] & 127) | 64;
  return key;
}

std::optional<PublicKey> publicKeyOf(const Key& privateKey) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize));
  PublicKey out{};
  // Goes in as the room in `out` and comes back as the number of bytes written.
  std::size_t length = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1) return std::nullopt;
  return out;
}

std::optional<Key> dh(const Key& privateKey, const PublicKey& publicKey) {
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
  if (!ours || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  // As a Key, the shared secret is wiped on the failure paths too, when it goes out of scope.
  Key shared;
  std::size_t length = kKeySize;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kKeySize || shared.isZero()) {
    return std::nullopt;
  }
  return shared;
}

bool aeadSeal(const Key& key, const AeadNonce& nonce, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out) {
  return aeadOneShot(key, true, nonce, plaintext, aad, out);
}

bool aeadOpen(const Key& key, const AeadNonce& nonce, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out) {
  return aeadOneShot(key, false, nonce, ciphertext, aad, out);
}

bool aeadSeal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out) {
  return aeadSeal(key, nonceFor(counter), plaintext, aad, out);
}

bool aeadOpen(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out) {
  return aeadOpen(key, nonceFor(counter), ciphertext, aad, out);
}

bool xaeadSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad, std::span<std::uint8_t> out) {
  // libsodium gets the key and nonce as bare pointers and reads fixed sizes from them, so their
  // lengths have to be checked here.
  if (key.size() != kKeySize || nonce.size() != kXNonceSize || out.size() < plaintext.size() + kAeadTagSize) {
    return false;
  }
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(),
                                                    aad.data(), aad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xaeadOpen(Bytes key, Bytes nonce, Bytes ciphertext, Bytes aad, std::span<std::uint8_t> out) {
  // The minimum ciphertext size is tested before the subtraction, which would otherwise wrap
  // around.
  if (key.size() != kKeySize || nonce.size() != kXNonceSize || ciphertext.size() < kAeadTagSize ||
      out.size() < ciphertext.size() - kAeadTagSize) {
    return false;
  }
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                    ciphertext.size(), aad.data(), aad.size(), nonce.data(),
                                                    key.data()) == 0;
}

// If keying fails, the cipher is dropped so that valid() reports false and run() refuses all
// messages. Both contexts change with each message, so one AeadContext must not be used by two
// threads at once.
AeadContext::AeadContext(const Key& key) : cipher_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_CTX_new(poly1305Mac())) {
  if (cipher_ && EVP_EncryptInit_ex(cipher_, EVP_chacha20(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(cipher_);
    cipher_ = nullptr;
  }
}

// Freeing the contexts also cleanses the key schedule and MAC state they hold.
AeadContext::~AeadContext() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

// The buffer needs kAeadTagSize writable bytes beyond `length`, as the tag goes straight to data +
// length.
bool AeadContext::seal(std::uint64_t counter, std::uint8_t* data, std::size_t length) {
  return run(true, counter, data, length, data + length);
}

bool AeadContext::open(std::uint64_t counter, std::uint8_t* data, std::size_t length) {
  std::array<std::uint8_t, kAeadTagSize> tag{};
  // run() has already decrypted the data in place when the tags are compared, hence the wipe on a
  // mismatch. The comparison is constant-time so that its duration doesn't show how many tag bytes
  // were right.
  if (!run(false, counter, data, length, tag.data()) || CRYPTO_memcmp(tag.data(), data + length, kAeadTagSize) != 0) {
    wipe(data, length);
    return false;
  }
  return true;
}

// RFC 8439 section 2.8 without additional data: block 0 of the keystream keys
// Poly1305, blocks 1.. encrypt; the MAC covers the ciphertext padded to 16
// bytes and the two lengths. Writes the computed tag to `tag`.
bool AeadContext::run(bool encrypt, std::uint64_t counter, std::uint8_t* data, std::size_t length,
                      std::uint8_t* tag) {
  if (!valid()) return false;
  // The cipher's IV: the 32-bit block counter (0), then the nonce.
  std::array<std::uint8_t, 4 + kAeadNonceSize> iv{};
  const AeadNonce nonce = nonceFor(counter);
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1) return false;

  alignas(64) std::uint8_t stream[kStreamChunk];
  std::size_t done = 0;
  bool ok = true;
  // `skip` is 64 in the first round only, to step over block 0. That round runs even for an empty
  // message, which still needs the MAC key.
  for (std::size_t skip = kChaChaBlock; ok && (skip > 0 || done < length); skip = 0) {
    // For 100 bytes, take is 100 and streamBytes is 192: block 0 and two data blocks. For 5000
    // bytes the first round takes 4032 from a full 4096-byte stream and the second takes 968 from
    // 1024. Rounding up never exceeds the buffer because kStreamChunk is a multiple of the block
    // size.
    const std::size_t take = std::min(length - done, kStreamChunk - skip);
    // Whole blocks only, so the cipher keeps no partial block between calls.
    const std::size_t streamBytes = (skip + take + kChaChaBlock - 1) / kChaChaBlock * kChaChaBlock;
    int written = 0;
    ok = EVP_EncryptUpdate(cipher_, stream, &written, kZeroBlocks, static_cast<int>(streamBytes)) == 1;
    // Only the first 32 bytes of block 0 key the MAC; its other 32 are discarded.
    if (ok && skip > 0) ok = EVP_MAC_init(mac_, stream, kKeySize, nullptr) == 1;
    if (!ok) break;
    std::uint8_t* chunk = data + done;
    // The MAC must see ciphertext in both directions, so sealing XORs before the update and
    // opening after it.
    if (encrypt) xorInto(chunk, stream + skip, take);
    ok = EVP_MAC_update(mac_, chunk, take) == 1;
    if (!encrypt) xorInto(chunk, stream + skip, take);
    done += take;
  }
  wipe(stream, kKeySize);  // the MAC key; the rest of the stream protects nothing once used
  if (!ok) return false;

  static const std::uint8_t kPadding[16] = {};
  std::array<std::uint8_t, 16> lengths{};  // the additional data's length (0), then the ciphertext's
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i));
  std::size_t tagLength = 0;
  // The outer modulo makes the padding zero when the length is already a multiple of 16; 100 bytes
  // get 12 bytes of padding.
  return EVP_MAC_update(mac_, kPadding, (16 - length % 16) % 16) == 1 &&
         EVP_MAC_update(mac_, lengths.data(), lengths.size()) == 1 &&
         EVP_MAC_final(mac_, tag, &tagLength, kAeadTagSize) == 1 && tagLength == kAeadTagSize;
}

}  // namespace halvirvpn::wireguard
