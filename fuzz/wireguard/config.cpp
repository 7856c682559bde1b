// The configuration text parser on arbitrary text, and the engine applying
// whatever the parser accepts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "idle_device.h"
#include "wireguard/config.h"
#include "wireguard/wireguard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = std::move(*halvirvpn::wireguard::createEngine(std::make_shared<halvirvpn::fuzz::IdleDevice>()));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = halvirvpn::wireguard::parseConfig(text);
  // Applying must agree with parsing; listen ports are left out so that the
  // engine never binds.
  if (parsed && !parsed->listenPort) {
    if (!engine->set(text)) __builtin_trap();
    if (!engine->get()) __builtin_trap();
  }
  return 0;
}
