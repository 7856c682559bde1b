// The configuration text: key=value lines, each ending in a line feed, with
// keys as 64 lower-case hexadecimal digits. Parsing checks the whole text
// before anything is applied, so refused text changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"

namespace halvirvpn::wireguard {

struct PeerUpdate {
  PublicKey publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<base::Ipv4Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<IpPrefix> allowedIps;
};

struct ConfigUpdate {
  std::optional<Key> privateKey;  // all zero: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;  // the listed peers become the whole table
  std::vector<PeerUpdate> peers;
};

base::Result<ConfigUpdate> parseConfig(std::string_view text);

// What get() reports, gathered under the engine's lock and formatted outside it.
struct PeerStatus {
  PublicKey publicKey{};
  Key presharedKey;
  std::optional<base::Ipv4Endpoint> endpoint;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
  std::chrono::seconds persistentKeepalive{0};
  std::vector<IpPrefix> allowedIps;
};

struct DeviceStatus {
  std::optional<Key> privateKey;
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;
};

std::string formatConfig(const DeviceStatus& status);

}  // namespace halvirvpn::wireguard
