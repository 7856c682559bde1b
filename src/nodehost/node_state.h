// A hosted node's identity, settings and report counters, kept in one sealed
// state file per node, and the small rules that shape them.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::nodehost {

struct NodeHostState {
  std::string ControlURL;  // without trailing "/"
  std::string NodeID;
  std::string Name;
  std::string Region;  // omitted from the file when empty
  std::optional<double> Lat;  // Lat and Lon are both set or both absent
  std::optional<double> Lon;
  std::string Endpoint;  // a.b.c.d:port that clients reach
  std::int64_t ListenPort = 0;
  std::string Subnet;  // the tunnel's /24, 10.244.0.0/24
  std::string DNSIPv4;
  std::string ProbeURL;
  std::string PrivateKey;  // secret
  std::string PublicKey;
  std::string AgentToken;  // secret
  std::string Generation;
  std::uint64_t Sequence = 0;  // last accepted traffic report of Generation

  NodeHostState() = default;
  NodeHostState(const NodeHostState&) = default;
  NodeHostState(NodeHostState&&) = default;
  NodeHostState& operator=(const NodeHostState&) = default;
  NodeHostState& operator=(NodeHostState&&) = default;
  ~NodeHostState();  // wipes the private key and the agent token
};

// 1 to 64 characters: a lower-case letter or digit, then lower-case letters,
// digits, "_", "." or "-".
bool isValidNodeID(std::string_view id);

// The default state file of a node: <user config>/HalvirVPN/nodes/<id>.json.
base::Result<std::string> defaultNodeStatePath(std::string_view nodeID);

base::Status saveNodeHostState(const std::string& path, const NodeHostState& state);
// A missing file fails with the file system's NotFound error.
base::Result<NodeHostState> loadNodeHostState(const std::string& path);

// "host-" and 32 lower-case hex digits from the secure random source.
base::Result<std::string> newNodeGeneration();

struct GeoLocation {
  std::string region;
  std::optional<double> lat;
  std::optional<double> lon;
};
// Writes a coordinate as the shortest JSON number: 45 as 45, not 45.0.
template <typename Json>
void setCoordinate(Json& object, const char* key, double value) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  const bool negativeZero = value == 0 && std::signbit(value);
  if (value == std::trunc(value) && std::fabs(value) < kExactIntegers && !negativeZero) {
    object[key] = static_cast<std::int64_t>(value);
  } else {
    object[key] = value;
  }
}

base::Result<GeoLocation> parseOptionalGeoStrings(std::string_view region, std::string_view lat, std::string_view lon);

}  // namespace halvirvpn::nodehost
