/*
 * Pins down the text rules for tunnel settings: which key strings decode, how a Config is
 * validated and given defaults, which probe URLs pass, and how a Config maps to JSON. The rule
 * tests are tables that compare exact error text, so changing a message means changing its row.
 * validConfig supplies a passing baseline that the rows then spoil or vary. sharedSecret runs
 * generated pairs through OpenSSL to show that private and public halves belong together.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/build_settings.h"
#include "base/codec.h"
#include "tunnel/config.h"

namespace halvirvpn::tunnel {
namespace {

// 32 bytes of 0x65 and of 0x00 in key text.
constexpr const char* kKey = "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWU=";
constexpr const char* kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Success becomes the empty string, so one table column can hold passes and failures alike. The
// error is read after the status is known to have failed.
std::string errorOf(const base::Status& status) { return status ? "" : status.error().message(); }

// The same text goes through both decoders because they differ: the key decoder skips CR and LF,
// while the preshared decoder takes canonical text alone. Pad bits matter to both. The 43
// characters before "=" carry 258 bits for a 256-bit key, so the two spare bits must be zero: a
// final "U" (010100) has them clear, a final "V" (010101) does not.
TEST(KeyText, WireGuardAndPresharedRules) {
  struct Case {
    std::string text;
    bool wireGuard;
    bool preshared;
  };
  // Position 20 falls between two four-character groups, in the middle of the text and not just at
  // an edge.
  const std::string withLineFeed = std::string(kKey).insert(20, "\n");
  const Case cases[] = {
      {kKey, true, true},
      {std::string(kKey).substr(0, 43), false, false},           // padding missing
      {kZeroKey, false, false},                                  // all zero
      {withLineFeed, true, false},                               // line breaks: key only
      {std::string(kKey).insert(0, "\r\n"), true, false},
      {"ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWV=", false, false},  // non-zero pad bits
      {std::string(kKey) + " ", false, false},
      {"ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl", false, false},  // 30 bytes
      {"ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVl", false, false},  // 33 bytes
      {"ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZW-=", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    auto key = decodeWireGuardKey(c.text);
    EXPECT_EQ(key.ok(), c.wireGuard) << c.text;
    if (!key) {
      EXPECT_EQ(key.error().message(), "invalid key");
    }
    auto psk = decodePresharedKey(c.text);
    EXPECT_EQ(psk.ok(), c.preshared) << c.text;
    if (!psk) {
      EXPECT_EQ(psk.error().message(), "invalid preshared key");
    }
  }
  // Acceptance alone would not show that the bytes are right. Index 31 is the last of the 32 and
  // comes from the shortened final group.
  auto key = decodeWireGuardKey(kKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)[31], std::byte{0x65});
}

// The inserted bytes are the UTF-8 forms of U+00A0, in the middle, and U+3000, at position 44,
// which is the end of the text.
TEST(KeyText, PresharedKeyRefusesUnicodeWhiteSpace) {
  std::string key = kKey;
  // insert changes key in place, which is why the next check starts from a fresh string.
  EXPECT_FALSE(decodePresharedKey(key.insert(10, "\xc2\xa0")).ok());
  EXPECT_FALSE(decodePresharedKey(std::string(kKey).insert(44, "\xe3\x80\x80")).ok());
}

// Lets unique_ptr give the key back through OpenSSL; a plain delete would not be valid for it.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// X25519(our private, their public), through OpenSSL's own derivation.
std::string sharedSecret(const KeyPair& ours, const KeyPair& theirs) {
  auto priv = decodeWireGuardKey(ours.privateKey);
  auto pub = decodeWireGuardKey(theirs.publicKey);
  // Raw X25519 keys are 32 bytes, private and public alike. OpenSSL copies them, so the decoded
  // buffers need not outlive this call.
  Pkey a(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<unsigned char*>(priv->data()), 32));
  Pkey b(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<unsigned char*>(pub->data()), 32));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(a.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  unsigned char out[32];
  // Goes in as the room available in out and comes back as the number of bytes written.
  std::size_t size = sizeof out;
  // The order is fixed: the context must be initialised for derivation before it takes a peer, and
  // it needs the peer before it can derive.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), b.get()), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out, &size), 1);
  return base::base64Encode(std::as_bytes(std::span(out)));
}

TEST(GenerateKeyPair, PairsAgreeAndDiffer) {
  auto a = generateKeyPair();
  auto b = generateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok());
  for (const KeyPair* pair : {&*a, &*b}) {
    EXPECT_TRUE(decodeWireGuardKey(pair->privateKey).ok());
    // The preshared decoder is the stricter of the two, so it is used here on a public key to
    // prove that the generated text has no line breaks.
    EXPECT_TRUE(decodePresharedKey(pair->publicKey).ok());  // canonical text
  }
  EXPECT_NE(a->privateKey, b->privateKey);
  // Each side combines its own private half with the other's public half. The results match when
  // both public halves were computed from their private ones; a mixed-up half would give different
  // secrets.
  EXPECT_EQ(sharedSecret(*a, *b), sharedSecret(*b, *a));
}

// DNSIPv4, ProbeURL and PresharedKey stay unset, so validation has defaults to fill in. Using one
// key for both sides is fine here, since the rules look at each key by itself.
Config validConfig() {
  Config c;
  c.PrivateKey = kKey;
  c.LocalIPv4 = "10.0.0.2";
  c.ServerPublicKey = kKey;
  c.Endpoint = "203.0.113.5:51820";
  return c;
}

TEST(ValidateConfig, FillsDefaultsAndStaysValid) {
  Config c = validConfig();
  EXPECT_EQ(errorOf(validateConfig(c)), "");
  EXPECT_EQ(c.DNSIPv4, "1.1.1.1");
  EXPECT_EQ(c.ProbeURL, base::settings::kDefaultProbeUrl);
  EXPECT_EQ(c.PresharedKey, "");
  // A second run sees the defaults as if a user had entered them, so they must satisfy the same
  // rules.
  EXPECT_EQ(errorOf(validateConfig(c)), "");
}

TEST(ValidateConfig, FirstFailingRuleWins) {
  struct Case {
    void (*change)(Config&);
    const char* message;
  };
  const Case cases[] = {
      {[](Config& c) { c.PrivateKey = "x"; c.ServerPublicKey = "y"; }, "private_key must be a WireGuard base64 key"},
      {[](Config& c) { c.ServerPublicKey = kZeroKey; }, "server_public_key must be a WireGuard base64 key"},
      {[](Config& c) { c.PresharedKey = kZeroKey; },
       "preshared_key must be a canonical WireGuard base64 preshared key"},
      {[](Config& c) { c.LocalIPv4 = "0.0.0.0"; }, "local_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.LocalIPv4 = "224.0.0.1"; }, "local_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.LocalIPv4 = "::ffff:10.0.0.2"; }, "local_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.LocalIPv4 = " 10.0.0.2"; }, "local_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.LocalIPv4 = "10.0.0.02"; }, "local_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.Endpoint = "203.0.113.5:0"; }, "endpoint must be an IPv4 address and UDP port"},
      {[](Config& c) { c.Endpoint = "[2001:db8::1]:51820"; }, "endpoint must be an IPv4 address and UDP port"},
      {[](Config& c) { c.Endpoint = "node.example:51820"; }, "endpoint must be an IPv4 address and UDP port"},
      {[](Config& c) { c.Endpoint = "239.1.1.1:51820"; }, "endpoint must be an IPv4 address and UDP port"},
      {[](Config& c) { c.DNSIPv4 = "1.1.1.1 "; }, "dns_ipv4 must be a usable IPv4 address"},
      {[](Config& c) { c.ProbeURL = "https://[::1]/"; }, "probe_url must use an IPv4 address or hostname"},
      {[](Config& c) { c.LocalIPv4 = "127.0.0.1"; c.DNSIPv4 = "255.255.255.255"; }, ""},
      {[](Config& c) { c.PresharedKey = kKey; }, ""},
  };
  for (const Case& k : cases) {
    // A new baseline for each row, because both the change and validateConfig write to the object.
    Config c = validConfig();
    k.change(c);
    EXPECT_EQ(errorOf(validateConfig(c)), k.message);
  }
}

// Ports fail in two ways: "8x" is not a number and makes the whole URL malformed, while 0, 70000
// and a value too big for 64 bits are digits out of range and get the port message. An empty
// fragment passes, but an empty userinfo before "@" does not.
TEST(ValidateProbeURL, Rules) {
  const std::string notHttps = "probe_url must be an HTTPS URL without userinfo or fragment";
  const std::pair<const char*, std::string> cases[] = {
      {"https://echo.example/ip?format=text", ""},
      {"HTTPS://203.0.113.7:8443/", ""},
      {"https://echo.example/#", ""},
      {"http://echo.example/", notHttps},
      {"https://user@echo.example/", notHttps},
      {"https://@echo.example/", notHttps},
      {"https://echo.example/#frag", notHttps},
      {"https:///path", notHttps},
      {"https:echo.example", notHttps},
      {"/relative", notHttps},
      {"https://echo.example:8x/", notHttps},
      {"https://echo example/", notHttps},
      {"https://:443/", "probe_url must have a host"},
      {"https://[2001:db8::1]/", "probe_url must use an IPv4 address or hostname"},
      {"https://203.0.113.7:0/", "probe_url has an invalid port"},
      {"https://203.0.113.7:70000/", "probe_url has an invalid port"},
      {"https://203.0.113.7:99999999999999999999/", "probe_url has an invalid port"},
  };
  for (const auto& [url, message] : cases) EXPECT_EQ(errorOf(validateProbeURL(url)), message) << url;
}

// A null or absent member leaves its field empty and an unknown member is ignored. On the way out
// four members are written even when empty; the DNS address appears because it is set, while the
// empty preshared key and probe URL are dropped.
TEST(ConfigJson, DecodesLeniently_EncodesWithOptionalMembersOmitted) {
  auto c = decodeConfig(R"({"local_ipv4":"10.0.0.2","endpoint":null,"extra":[1],"dns_ipv4":"9.9.9.9"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->LocalIPv4, "10.0.0.2");
  EXPECT_EQ(c->Endpoint, "");
  EXPECT_EQ(encodeConfig(*c),
            R"({"private_key":"","local_ipv4":"10.0.0.2","server_public_key":"","endpoint":"","dns_ipv4":"9.9.9.9"})");
  // Leniency ends at the wrong type: a number where text belongs, or an array in place of the
  // object.
  EXPECT_FALSE(decodeConfig(R"({"endpoint":5})").ok());
  EXPECT_FALSE(decodeConfig("[]").ok());
}

}  // namespace
}  // namespace halvirvpn::tunnel
