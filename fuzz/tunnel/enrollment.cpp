// The enrollment reply, as "account check" reads it: decoded, then checked
// rule by rule. A refusal names its rule; an accepted record encodes and
// decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/config.h"

using namespace halvirvpn;

namespace {

bool sameConfig(const tunnel::Config& a, const tunnel::Config& b) {
  return a.PrivateKey == b.PrivateKey && a.LocalIPv4 == b.LocalIPv4 && a.ServerPublicKey == b.ServerPublicKey &&
         a.Endpoint == b.Endpoint && a.DNSIPv4 == b.DNSIPv4 && a.ProbeURL == b.ProbeURL &&
         a.PresharedKey == b.PresharedKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tunnel::decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto decoded = tunnel::decodeConfig(tunnel::encodeConfig(*config));
  if (!decoded || !sameConfig(*decoded, *config)) __builtin_trap();

  auto checked = tunnel::validateConfig(*config);
  if (!checked) {
    if (checked.error().message().empty()) __builtin_trap();
    return 0;
  }
  // Checking fills in the defaults; a checked record passes again unchanged.
  tunnel::Config again = *config;
  if (!tunnel::validateConfig(again) || !sameConfig(again, *config)) __builtin_trap();
  return 0;
}
