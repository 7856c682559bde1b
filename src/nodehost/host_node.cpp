/*
 * Starts a hosted node: it validates the options, takes the node's identity from its state file or
 * registers a new one, and hands the state to serveUserspaceNode. On the first run
 * settleRegistration turns the options into checked values, and registerNode creates the keys,
 * posts the public one to the control service and saves the returned agent token with the rest.
 * Later runs find that file and skip registration, so the registration options have no effect on
 * them.
 */
#include "nodehost/host_node.h"

#include <algorithm>

#include "account/request.h"
#include "base/address.h"
#include "base/ascii.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "nodehost/node_state.h"
#include "nodehost/service.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "tunnel/config.h"
#include "tunnel/keys.h"

namespace halvirvpn::nodehost {
namespace {

constexpr std::size_t kMaxNameBytes = 128;
constexpr std::int64_t kDefaultListenPort = 51820;
constexpr std::int64_t kMaxPort = 65535;
constexpr int kSubnetPrefixLength = 24;

// 0.0.0.0, 255.255.255.255, loopback, multicast and link-local are not
// addresses a client can be sent to.
bool isGlobalUnicast(base::Ipv4Address a) {
  const auto in = [a](const char* prefix) { return base::Ipv4Prefix::parse(prefix)->contains(a); };
  return a != base::Ipv4Address() && a != base::Ipv4Address(0xffffffff) && !in("127.0.0.0/8") && !in("224.0.0.0/4") &&
         !in("169.254.0.0/16");
}

// What a new node registers with; settled from the options in order, the
// first failing rule winning.
struct Registration {
  std::string name;
  GeoLocation location;
  std::string subnet;
  std::int64_t listenPort = 0;
  std::string endpoint;
  std::string dns;
  std::string probeURL;
};

base::Result<Registration> settleRegistration(const base::ContextPtr& ctx, const std::string& nodeID,
                                              const account::AccountOptions& o) {
  Registration r;
  r.name = std::string(base::trimUnicodeSpace(o.hostName));
  // Falls back from the option to the machine's name, then to the node ID, which the caller has
  // already checked to be non-empty. A failed host name lookup is not an error.
  if (r.name.empty()) {
    if (auto host = platform::hostName()) r.name = std::move(*host);
  }
  if (r.name.empty()) r.name = nodeID;
  if (r.name.size() > kMaxNameBytes) r.name.resize(kMaxNameBytes);

  auto location = parseOptionalGeoStrings(o.hostRegion, o.hostLat, o.hostLon);
  if (!location) return location.error();
  r.location = std::move(*location);

  const auto subnet = base::Ipv4Prefix::parse(base::trimUnicodeSpace(o.hostSubnet));
  if (!subnet || subnet->length != kSubnetPrefixLength) return base::makeError("--subnet must be an IPv4 /24 CIDR");
  // Host bits are dropped, so a subnet given with last octet 5 is stored with last octet 0.
  r.subnet = base::Ipv4Prefix{subnet->network(), kSubnetPrefixLength}.toString();

  if (o.hostListenPort < 1 || o.hostListenPort > kMaxPort) {
    return base::makeError("--listen-port must be between 1 and 65535");
  }
  r.listenPort = o.hostListenPort;

  const std::string_view endpoint = base::trimUnicodeSpace(o.hostEndpoint);
  if (!endpoint.empty()) {
    const auto parsed = base::Ipv4Endpoint::parse(endpoint);
    if (!parsed || !isGlobalUnicast(parsed->address) || parsed->port == 0) {
      return base::makeError("--endpoint must be a valid unicast IPv4:port");
    }
    r.endpoint = std::string(endpoint);
    // The default port follows the announced one (a node behind a port
    // forward names its outside port); an explicit one stays.
    if (r.listenPort == kDefaultListenPort) r.listenPort = parsed->port;
  } else {
    // Runs only without a given endpoint. The discovered address is paired with the listen port,
    // so a node whose outside port differs has to name its endpoint itself.
    auto discovered = discoverPublicIPv4(ctx);
    if (!discovered) return base::makeError("could not auto-detect public IPv4; pass --endpoint <ip:port>");
    r.endpoint = base::Ipv4Endpoint{*discovered, std::uint16_t(r.listenPort)}.toString();
  }

  const auto dns = base::Ipv4Address::parse(base::trimUnicodeSpace(o.hostDNS));
  // Less strict than the endpoint's check: loopback and link-local resolvers pass, while the
  // unspecified address and multicast do not.
  if (!dns || *dns == base::Ipv4Address() || base::Ipv4Prefix::parse("224.0.0.0/4")->contains(*dns)) {
    return base::makeError("--dns must be a valid IPv4 address");
  }
  r.dns = dns->toString();

  HALVIRVPN_TRY(tunnel::validateProbeURL(o.hostProbeURL));
  r.probeURL = o.hostProbeURL;
  return r;
}

// Only the public key goes into the request. Region and coordinates are left out when unset, and a
// latitude without a longitude is not sent.
base::json::Json registrationBody(const std::string& nodeID, const Registration& r, const std::string& publicKey) {
  base::json::Json body = {{"id", nodeID},           {"name", r.name},         {"endpoint", r.endpoint},
                           {"server_public_key", publicKey}, {"subnet", r.subnet}, {"dns_ipv4", r.dns},
                           {"probe_url", r.probeURL}};
  if (!r.location.region.empty()) body["region"] = r.location.region;
  if (r.location.lat && r.location.lon) {
    setCoordinate(body, "lat", *r.location.lat);
    setCoordinate(body, "lon", *r.location.lon);
  }
  return body;
}

// Registers a new node with the control service and saves its state; nothing
// is written before the service has answered with a credential.
base::Result<NodeHostState> registerNode(const base::ContextPtr& ctx, const std::string& nodeID,
                                         const std::string& statePath, const account::AccountProfile& profile,
                                         const account::AccountOptions& options) {
  // Options are settled before keys are made or the service is asked, so a bad option leaves no
  // node registered.
  auto settled = settleRegistration(ctx, nodeID, options);
  if (!settled) return settled.error();
  const Registration& r = *settled;

  auto keys = tunnel::generateKeyPair();
  if (!keys) return base::makeError("could not generate node keypair");
  auto generation = newNodeGeneration();
  if (!generation) return base::makeError("could not initialize node generation");

  auto reply = account::accountRequest(ctx, profile.URL, profile.Token, "POST", "/v1/nodes",
                                       base::json::encode(registrationBody(nodeID, r, keys->publicKey)));
  if (!reply) return reply.error();
  auto token = account::replyTextMember(*reply, "agent_token");
  // Wiped before the token's error is looked at, so the credential in the reply is cleared on both
  // paths.
  base::secureZero(*reply);
  if (!token) return token.error();
  if (base::trimUnicodeSpace(*token).empty()) return base::makeError("control service did not return a node agent token");

  NodeHostState state;
  // Stored without trailing slashes because runAccountHostNode compares it with the equally
  // trimmed profile URL on the next start.
  state.ControlURL = std::string(account::trimTrailingSlashes(profile.URL));
  state.NodeID = nodeID;
  state.Name = r.name;
  state.Region = r.location.region;
  state.Lat = r.location.lat;
  state.Lon = r.location.lon;
  state.Endpoint = r.endpoint;
  state.ListenPort = r.listenPort;
  state.Subnet = r.subnet;
  state.DNSIPv4 = r.dns;
  state.ProbeURL = r.probeURL;
  state.PrivateKey = keys->privateKey;
  state.PublicKey = keys->publicKey;
  state.AgentToken = std::move(*token);
  base::secureZero(*token);
  state.Generation = std::move(*generation);
  state.Sequence = 0;
  // The node is served only once its state is saved: a failed save fails the whole call, as the
  // key and token would otherwise be lost at exit.
  HALVIRVPN_TRY(saveNodeHostState(statePath, state));
  return state;
}

}  // namespace

base::Status runAccountHostNode(const base::ContextPtr& ctx, std::ostream& out, const account::AccountProfile& profile,
                                const account::AccountOptions& options) {
  // Lower-cased before the check, so Node-A is accepted as node-a and both spellings lead to the
  // same default state file.
  const std::string nodeID = base::toLowerAscii(base::trimUnicodeSpace(options.nodeID));
  if (!isValidNodeID(nodeID)) {
    return base::makeError("host-node requires a valid --node-id (lowercase letters, digits, ., _, -)");
  }
  if (options.hostPollInterval <= std::chrono::nanoseconds::zero()) {
    return base::makeError("--poll-interval must be positive");
  }
  // Before the node's threads: it runs for weeks while flows come and go.
  platform::tuneAllocatorForLongRun();
  std::string statePath(base::trimUnicodeSpace(options.hostStatePath));
  if (statePath.empty()) {
    auto path = defaultNodeStatePath(nodeID);
    if (!path) return path.error();
    statePath = std::move(*path);
  }

  auto state = loadNodeHostState(statePath);
  if (state) {
    // The agent token in the file came from the service at ControlURL, so a profile for another
    // service is refused rather than combined with it.
    if (account::trimTrailingSlashes(profile.URL) != state->ControlURL) {
      return base::makeError("node state belongs to a different control service URL");
    }
  } else if (state.error().notFound()) {
    // Only a missing file leads here. A file that exists but cannot be read or decrypted is
    // reported instead, since registering would replace its key and token.
    state = registerNode(ctx, nodeID, statePath, profile, options);
    if (!state) return state.error();
  } else {
    return state.error();
  }

  // The node's own public address, given or discovered, is one of the host's.
  std::vector<base::Ipv4Address> known;
  if (const auto endpoint = base::Ipv4Endpoint::parse(state->Endpoint)) known.push_back(endpoint->address);
  return serveUserspaceNode(ctx, statePath, *state, options.hostPollInterval, kNodeGracePeriod, out,
                            defaultNodeForwardPolicy(std::make_shared<HostAddresses>(std::move(known))));
}

}  // namespace halvirvpn::nodehost
