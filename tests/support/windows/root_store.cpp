// root-store add|remove <certificate.pem>: puts a test CA into the current
// user's trusted roots (the ROOT system store) or takes it out again, so a
// test can show the Windows program trusting what the system trusts.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "root-store: %s (error %lu)\n", what, ::GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove") {
    std::fprintf(stderr, "usage: root-store add|remove <certificate.pem>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in) return fail("cannot read the certificate");
  const std::string text = pem.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
    return fail("not a PEM certificate");
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr)) {
    return fail("not a PEM certificate");
  }
  // The user's part of the store itself (the ROOT store that programs open
  // also holds the system's roots, and deleting through it keeps the copy).
  const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                           L"Root");
  if (store == nullptr) return fail("cannot open the user's ROOT store");
  if (action == "add") {
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return fail("cannot add the certificate");
    }
  } else {
    const PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (wanted == nullptr) return fail("not a certificate");
    // Each stored copy is found and deleted (which also frees what was found).
    while (const PCCERT_CONTEXT found =
               ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)) {
      if (!::CertDeleteCertificateFromStore(found)) return fail("cannot remove the certificate");
    }
    ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
  return 0;
}
