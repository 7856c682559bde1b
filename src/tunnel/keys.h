// WireGuard key text and the device's X25519 identity.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::tunnel {

inline constexpr std::size_t kKeySize = 32;

// A decoded key; the holder wipes it with base::secureZero once used.
using Key = std::array<std::byte, kKeySize>;

// Standard padded base64 of 32 bytes, not all zero; CR and LF are skipped.
// Fails with "invalid key".
base::Result<Key> decodeWireGuardKey(std::string_view text);
// Like decodeWireGuardKey, but the text must be the exact canonical encoding
// (no white space of any kind). Fails with "invalid preshared key".
base::Result<Key> decodePresharedKey(std::string_view text);

// Both keys as WireGuard key text; the private half is wiped on destruction.
struct KeyPair {
  std::string privateKey;
  std::string publicKey;

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

// A fresh X25519 key pair. The private key is kept as drawn (X25519 clamps
// the scalar when it uses it).
base::Result<KeyPair> generateKeyPair();

}  // namespace halvirvpn::tunnel
