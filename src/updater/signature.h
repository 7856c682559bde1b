// Authentication of the update manifest: an RSASSA-PKCS1-v1_5 / SHA-256
// signature over the exact manifest bytes, published beside the manifest
// as base64 text, checked against the key built into the program.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace halvirvpn::updater {

inline constexpr std::size_t kSignatureBytes = 256;
inline constexpr std::size_t kSignatureDocumentLimitBytes = 4096;

struct PublicKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyDeleter>;

// A 2048-bit RSA key with exponent 65537 from the base64 of its modulus.
base::Result<PublicKey> decodeUpdateManifestPublicKey(std::string_view base64Modulus);

base::Result<std::vector<std::byte>> decodeUpdateManifestSignature(std::string_view document);

base::Status checkSignature(const EVP_PKEY& key, std::string_view manifest, std::span<const std::byte> signature);
// Checks against the built-in key, whose text is decoded once when the
// program starts; a malformed key stops the program there.
base::Status checkUpdateManifestSignature(std::string_view manifest, std::span<const std::byte> signature);

base::Result<std::vector<std::byte>> fetchUpdateManifestSignature(const base::ContextPtr& ctx,
                                                                  http::Client& client,
                                                                  const std::string& manifestUrl);

// Fetches, decodes and checks the signature of `manifest`.
base::Status verifyUpdateManifestSignature(const base::ContextPtr& ctx, http::Client& client,
                                           const std::string& manifestUrl, std::string_view manifest);

}  // namespace halvirvpn::updater
