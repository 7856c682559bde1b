// The signature document published beside the manifest, decoded and checked
// against the built-in key over the same bytes: nothing made up here may
// verify.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/signature.h"

using namespace halvirvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto signature = updater::decodeUpdateManifestSignature(document);
  if (!signature) {
    if (signature.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (signature->size() != updater::kSignatureBytes) __builtin_trap();
  if (updater::checkUpdateManifestSignature(document, *signature)) __builtin_trap();
  return 0;
}
