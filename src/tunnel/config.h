// The client tunnel to one node: the record the control service sends at
// enrollment, and the rules it must pass before a tunnel is built from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnel/keys.h"

namespace halvirvpn::tunnel {

inline constexpr std::string_view kDefaultTunnelDns = "1.1.1.1";

struct Config {
  std::string PrivateKey;       // "private_key"
  std::string LocalIPv4;        // "local_ipv4"
  std::string ServerPublicKey;  // "server_public_key"
  std::string Endpoint;         // "endpoint", a.b.c.d:port
  std::string DNSIPv4;          // "dns_ipv4", omitted when empty
  std::string ProbeURL;         // "probe_url", omitted when empty
  std::string PresharedKey;     // "preshared_key", omitted when empty

  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) = default;
  ~Config();  // wipes the keys
};

// Reads a Config from one JSON object; missing or null members are empty,
// unknown ones ignored. No defaults are applied here.
base::Result<Config> decodeConfig(std::string_view json);
std::string encodeConfig(const Config& config);

// Checks every member in a fixed order and reports the first rule that fails.
// Fills in the default DNS server and probe URL when they are empty.
base::Status validateConfig(Config& config);

// An https URL with a host (a name or an IPv4 address), an optional port
// 1-65535, and no userinfo or fragment.
base::Status validateProbeURL(std::string_view text);

// A strict dotted-quad IPv4 address that is neither 0.0.0.0 nor multicast.
bool usableIPv4(std::string_view text);

}  // namespace halvirvpn::tunnel
