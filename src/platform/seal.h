#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"

namespace halvirvpn::platform {

// Seals data so that only the current user can open it (CryptProtectData on
// Windows, for the current user and without prompts; on POSIX
// XChaCha20-Poly1305 under the per-user key in
// $XDG_DATA_HOME/halvirvpn/seal.key, created on first seal).
base::Result<std::vector<std::byte>> sealForCurrentUser(std::span<const std::byte> plaintext);
// Fails for a blob sealed under another key (another user's) or altered,
// with the system's reason on Windows; never creates the key.
base::Result<std::vector<std::byte>> unsealForCurrentUser(std::span<const std::byte> sealed);

}  // namespace halvirvpn::platform
