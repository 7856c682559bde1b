// A throwaway certificate authority and server identity for TLS tests: the
// CA goes to a PEM file (for SSL_CERT_FILE), the server's key and
// certificate stay in memory for the test server.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace halvirvpn::testing {

// One deleter with an overload for each OpenSSL type, so the three aliases below share it. Each
// free function drops one reference, so an object that something else still references outlives
// its pointer.
struct TlsFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, TlsFree>;
using CertPtr = std::unique_ptr<X509, TlsFree>;
using SslContextPtr = std::unique_ptr<SSL_CTX, TlsFree>;

// Builds a certificate for `key` and signs it. With a null `issuer` and `issuerKey` the
// certificate names itself as issuer and is signed with `key`, which is how the root is made;
// otherwise the issuer's name and key are used.
inline CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                               const std::string& subjectAltNames, bool isCa) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  // Counts up across calls, so certificates from one issuer differ in serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCa) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!subjectAltNames.empty()) add(NID_subject_alt_name, subjectAltNames);
  // The signature covers the fields and extensions, so it comes after they are all set.
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

class TestCertificateAuthority {
 public:
  // `caFile`: where the CA certificate is written as PEM.
  TestCertificateAuthority(const std::string& caFile, const std::string& name = "halvirvpn test CA")
      : caKey_(EVP_EC_gen("P-256")) {
    caCert_ = makeCertificate(caKey_.get(), name, nullptr, nullptr, "", true);
    FILE* out = std::fopen(caFile.c_str(), "w");
    PEM_write_X509(out, caCert_.get());
    std::fclose(out);
  }

  // A server context for a certificate with these subject alternative
  // names, e.g. "IP:127.0.0.1,DNS:localhost".
  SslContextPtr serverContext(const std::string& subjectAltNames) const {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert = makeCertificate(key.get(), "server", caCert_.get(), caKey_.get(), subjectAltNames, false);
    SslContextPtr ctx(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so `cert` and `key` may be released when this returns.
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    return ctx;
  }

 private:
  KeyPtr caKey_;
  CertPtr caCert_;
};

}  // namespace halvirvpn::testing
