/*
 * Checks the manifest signature from both ends: texts are decoded into a public key and a
 * signature, and the two are then checked against the manifest's bytes. The fixture signs with a
 * key pair of its own through OpenSSL and hands the modulus over as base64. The plain tests need
 * no key pair and cover the texts that must be refused.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "base/codec.h"

namespace halvirvpn::updater {
namespace {

// A fresh key pair per test program; its modulus goes through the same
// decoding as the built-in key.
class ManifestSignature : public ::testing::Test {
 protected:
  // Made once and shared by the tests of the fixture, as generating an RSA key is slow. 2048 bits
  // give the 256 bytes used for the modulus and the signature below.
  static void SetUpTestSuite() { signingKey_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(signingKey_); }

  static std::string modulusBase64() {
    BIGNUM* n = nullptr;
    // With n null, OpenSSL allocates the number, and BN_free below releases it.
    EXPECT_EQ(EVP_PKEY_get_bn_param(signingKey_, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    std::vector<std::byte> bytes(256);
    // Pads on the left with zeros to exactly 256 bytes and returns that length.
    EXPECT_EQ(BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), 256), 256);
    BN_free(n);
    return base::base64Encode(bytes);
  }

  static std::vector<std::byte> sign(std::string_view data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 256;
    std::vector<std::byte> signature(length);
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signingKey_), 1);
    // On entry length is the room in the buffer, on return the size of the signature. RSA signs
    // with PKCS #1 v1.5 padding here, the default when none is set.
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  static EVP_PKEY* signingKey_;
};
EVP_PKEY* ManifestSignature::signingKey_ = nullptr;

TEST_F(ManifestSignature, VerifiesTheExactBytesOnly) {
  const auto key = decodeUpdateManifestPublicKey(modulusBase64());
  ASSERT_TRUE(key.ok());
  const std::string manifest = R"({"version":"0.4.0","assets":{}})";
  const auto signature = sign(manifest);
  EXPECT_TRUE(checkSignature(**key, manifest, signature).ok());

  const std::string mismatch = "update manifest signature does not match the pinned public key";
  std::string altered = manifest;
  // Turns the "s" of "version" into "r", leaving the length as it was.
  altered[5] ^= 1;
  EXPECT_EQ(checkSignature(**key, altered, signature).error().message(), mismatch);
  // The signature covers the raw bytes, so even a line feed at the end breaks it; a caller must
  // not trim or reformat the manifest before the check.
  EXPECT_EQ(checkSignature(**key, manifest + "\n", signature).error().message(), mismatch);
  auto flipped = signature;
  flipped[100] ^= std::byte{1};
  EXPECT_EQ(checkSignature(**key, manifest, flipped).error().message(), mismatch);
  // The built-in key is another key.
  EXPECT_EQ(checkUpdateManifestSignature(manifest, signature).error().message(), mismatch);
}

TEST_F(ManifestSignature, DecodesTheDocumentWithLineBreaks) {
  const auto signature = sign("m");
  const std::string text = base::base64Encode(signature);
  std::string wrapped;
  // 256 bytes make 344 base64 characters, so this gives five lines of 64 and one of 24.
  for (std::size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + "\r\n";
  for (const std::string& document : {text, "  " + text + "\n", wrapped}) {
    const auto decoded = decodeUpdateManifestSignature(document);
    ASSERT_TRUE(decoded.ok()) << document;
    EXPECT_EQ(*decoded, signature);
  }
}

TEST(ManifestSignatureDocument, RefusesMalformedDocuments) {
  // Encodes to valid base64 one byte short, so only the length check can refuse it.
  const std::vector<std::byte> short255(255, std::byte{7});
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {"", "update manifest signature is empty"},
      {" \n\t", "update manifest signature is empty"},
      {"not base64!", "update manifest signature is not valid base64"},
      {"QUJD", "update manifest signature must decode to 256 bytes, got 3"},
      {base::base64Encode(short255), "update manifest signature must decode to 256 bytes, got 255"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeUpdateManifestSignature(c.document);
    ASSERT_FALSE(decoded.ok()) << c.document;
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(PinnedKey, RefusesAnythingButA256ByteModulus) {
  const std::vector<std::byte> modulus255(255, std::byte{0xC1});
  // Whatever is wrong with the key text, the message is the same, unlike the signature document
  // above.
  for (const std::string& text : {std::string(), std::string("****"), base::base64Encode(modulus255)}) {
    const auto key = decodeUpdateManifestPublicKey(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error().message(), "embedded update manifest public key is malformed");
  }
}

}  // namespace
}  // namespace halvirvpn::updater
