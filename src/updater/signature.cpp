/*
 * Verifies an update manifest against the RSA key built into the program. The key text is decoded
 * and checked for size while the program starts, but the OpenSSL key is built at the first
 * verification and then kept. Verification fetches the signature document that lies beside the
 * manifest, decodes it from base64 and checks it over the manifest bytes the caller already holds.
 * Any failure on the way comes back as an error, so success means the signature matched.
 */
#include "updater/signature.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "base/ascii.h"
#include "base/codec.h"
#include "http/url.h"
#include "updater/fetch.h"
#include "updater/pinned_key.h"
#include "updater/validate.h"

namespace halvirvpn::updater {
namespace {

constexpr std::size_t kModulusBytes = 256;
constexpr unsigned long kPublicExponent = 65537;
constexpr char kMalformedKeyMessage[] = "embedded update manifest public key is malformed";

// These deleters let unique_ptr free the OpenSSL objects on every return path, including the early
// ones for failed calls.
struct BignumDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Builds a public key from the big-endian modulus and the fixed exponent, and returns null when
// any OpenSSL step fails. The caller turns that null into an error message.
PublicKey rsaPublicKey(std::span<const std::byte> modulus) {
  std::unique_ptr<BIGNUM, BignumDeleter> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BignumDeleter> e(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
  // The null tests come first, so no call below receives an object that could not be allocated.
  if (!n || !e || !build || BN_set_word(e.get(), kPublicExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder only refers to the pushed numbers until this call copies them out, so n and e must
  // live at least this long.
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // OpenSSL hands over a raw key that the caller must free. Nothing may return between a
  // successful EVP_PKEY_fromdata and the PublicKey that takes it over.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PublicKey(key);
}

base::Result<std::vector<std::byte>> decodeModulus(std::string_view base64Modulus) {
  auto modulus = base::base64Decode(base64Modulus);
  // Text that is not base64 and text of the wrong length give the same message, since both mean an
  // unusable key. A shorter modulus is refused, not padded.
  if (!modulus || modulus->size() != kModulusBytes) {
    return base::makeError(kMalformedKeyMessage);
  }
  return std::move(*modulus);
}

std::vector<std::byte> decodePinnedModulusOrStop() {
  // This runs while static objects are being initialised, in no fixed order between source files.
  // The function that supplies the text must therefore not depend on a static of its own that
  // needs construction at run time.
  auto modulus = decodeModulus(pinnedUpdateManifestPublicKeyText());
  if (!modulus) {
    // A build fault, not a run-time condition: no command may run without
    // the key that authenticates updates.
    std::fprintf(stderr, "halvirvpn: %s\n", modulus.error().message().c_str());
    std::exit(1);
  }
  return std::move(*modulus);
}

// Checked with the other program-wide values, before main runs a command.
// The OpenSSL key object is built only when an update needs it: fetching
// the RSA machinery costs every other command's start-up time.
const std::vector<std::byte> kPinnedModulus = decodePinnedModulusOrStop();

}  // namespace

// Takes any key text through the same decoding as the pinned one, but returns an error instead of
// ending the program.
base::Result<PublicKey> decodeUpdateManifestPublicKey(std::string_view base64Modulus) {
  auto modulus = decodeModulus(base64Modulus);
  if (!modulus) return modulus.error();
  PublicKey key = rsaPublicKey(*modulus);
  if (!key) return base::makeError(kMalformedKeyMessage);
  return key;
}

base::Result<std::vector<std::byte>> decodeUpdateManifestSignature(std::string_view document) {
  // Trimming comes first so that a document of nothing but white space is reported as empty, not
  // as bad base64.
  const std::string_view text = base::trimAsciiSpace(document);
  if (text.empty()) return base::makeError("update manifest signature is empty");
  // Line breaks inside the text are allowed, so base64 wrapped over several lines decodes as well.
  auto signature = base::base64Decode(text, /*ignoreLineBreaks=*/true);
  if (!signature) return base::makeError("update manifest signature is not valid base64");
  // A wrong length is caught here, where the message can name both sizes; later it would only show
  // up as a mismatch.
  if (signature->size() != kSignatureBytes) {
    return base::errorf("update manifest signature must decode to {} bytes, got {}", kSignatureBytes,
                        signature->size());
  }
  return std::move(*signature);
}

// Hashes the raw manifest bytes with SHA-256 and checks the signature over them, so even a changed
// space makes it fail. OpenSSL takes the key through a non-const pointer, hence the cast. A failed
// setup gives the same error as a mismatch and can never pass as verified.
base::Status checkSignature(const EVP_PKEY& key, std::string_view manifest, std::span<const std::byte> signature) {
  const auto mismatch = base::makeError("update manifest signature does not match the pinned public key");
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  // RSA keys verify with PKCS #1 v1.5 padding unless told otherwise.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&key)) != 1) {
    return mismatch;
  }
  const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                        manifest.size());
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors. Testing for non-zero would accept those errors.
  if (verified != 1) return mismatch;
  return base::Status::success();
}

base::Status checkUpdateManifestSignature(std::string_view manifest, std::span<const std::byte> signature) {
  // Built once, on the first call, and shared by later ones. A failed build is kept as well, so
  // each later call reports the malformed key again.
  static const PublicKey pinned = rsaPublicKey(kPinnedModulus);
  if (!pinned) return base::makeError(kMalformedKeyMessage);
  return checkSignature(*pinned, manifest, signature);
}

base::Result<std::vector<std::byte>> fetchUpdateManifestSignature(const base::ContextPtr& ctx,
                                                                  http::Client& client,
                                                                  const std::string& manifestUrl) {
  const std::string signatureUrl = manifestUrl + ".sig";
  const auto parsed = validateHTTPSURL(signatureUrl);
  // The query and fragment are tested here too, so the function keeps the rule when it is called
  // without inspectUpdate before it.
  if (!parsed || (parsed->query && !parsed->query->empty()) || (parsed->fragment && !parsed->fragment->empty())) {
    return base::makeError("invalid update manifest signature URL");
  }
  auto document = fetchHTTPS(ctx, client, signatureUrl, kSignatureDocumentLimitBytes);
  if (!document) return document.error().wrap("could not read update manifest signature");
  return decodeUpdateManifestSignature(*document);
}

// A signature that cannot be fetched or decoded counts as a failure just like one that does not
// match; a manifest without one is never accepted.
base::Status verifyUpdateManifestSignature(const base::ContextPtr& ctx, http::Client& client,
                                           const std::string& manifestUrl, std::string_view manifest) {
  auto signature = fetchUpdateManifestSignature(ctx, client, manifestUrl);
  if (!signature) return signature.error();
  return checkUpdateManifestSignature(manifest, *signature);
}

}  // namespace halvirvpn::updater
