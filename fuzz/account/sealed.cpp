// The sealed envelope, as the profile and the node state files are opened:
// arbitrary file content must be refused with a message or opened; and any
// text sealed here must open to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/sealed_secret.h"
#include "scratch_folder.h"

using namespace halvirvpn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sealing key is made on first use in this folder.
  setenv("XDG_DATA_HOME", fuzz::scratchFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = account::openLocalSecretJSON(text);
  if (!opened && opened.error().message().empty()) __builtin_trap();
  if (auto envelope = account::parseSealedEnvelope(text)) {
    if (envelope->Format != account::kSealedFormat || envelope->Data.empty()) __builtin_trap();
  }

  auto sealed = account::sealLocalSecretJSON(text);
  if (text.empty()) {
    if (sealed) __builtin_trap();
    return 0;
  }
  if (!sealed) __builtin_trap();
  auto reopened = account::openLocalSecretJSON(*sealed);
  if (!reopened || *reopened != text) __builtin_trap();
  return 0;
}
