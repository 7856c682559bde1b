// The update settings file of a managed installation, and the check of the
// manifest URL it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"
#include "updater/settings.h"
#include "updater/validate.h"

using namespace halvirvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = updater::decodeUpdateSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) {
    if (url.error().message().empty()) __builtin_trap();
    return 0;
  }
  auto checked = updater::validateHTTPSURL(base::trimAsciiSpace(*url));
  if (!checked && checked.error().message().empty()) __builtin_trap();
  return 0;
}
