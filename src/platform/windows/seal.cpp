#include "platform/seal.h"

#include <windows.h>
#include <wincrypt.h>

#include <climits>

#include "platform/windows/system_error.h"

namespace halvirvpn::platform {
namespace {

// The system's output, copied into our own buffer; the system's buffer is
// wiped (when it held plaintext) and released.
std::vector<std::byte> consume(DATA_BLOB& output, bool wipe) {
  std::vector<std::byte> copy;
  if (output.pbData != nullptr && output.cbData > 0) {
    const auto* bytes = reinterpret_cast<const std::byte*>(output.pbData);
    copy.assign(bytes, bytes + output.cbData);
    if (wipe) ::SecureZeroMemory(output.pbData, output.cbData);
  }
  ::LocalFree(output.pbData);
  return copy;
}

// One call of the system's `protect` or `unprotect` on `input`.
template <typename Call>
base::Result<std::vector<std::byte>> transform(std::span<const std::byte> input, bool plaintextOut, Call call) {
  if (input.size() > ULONG_MAX) return base::Error("data is too large to seal");
  // The system only reads its input.
  DATA_BLOB in{DWORD(input.size()), reinterpret_cast<BYTE*>(const_cast<std::byte*>(input.data()))};
  DATA_BLOB out{};
  if (!call(&in, &out)) return base::Error(windows::errorText(::GetLastError()));
  return consume(out, plaintextOut);
}

}  // namespace

// For the current user only (no LOCAL_MACHINE), without a description,
// extra entropy or any prompt: the sealed envelope's format rests on it.
base::Result<std::vector<std::byte>> sealForCurrentUser(std::span<const std::byte> plaintext) {
  return transform(plaintext, false, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

base::Result<std::vector<std::byte>> unsealForCurrentUser(std::span<const std::byte> sealed) {
  return transform(sealed, true, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

}  // namespace halvirvpn::platform
