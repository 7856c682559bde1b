// One poll of the control service: report the clients' traffic since the
// previous poll, fetch the clients that may connect, and rebuild the engine's
// peer table from them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "engine/wireguard_engine.h"
#include "nodehost/node_state.h"

namespace halvirvpn::nodehost {

// Sent before close and whenever the node must serve nobody.
inline constexpr std::string_view kEmptyPeerTable = "replace_peers=true\n";

// Per-client byte counters read from the engine, keyed by WireGuard key text.
struct PeerCounters {
  std::map<std::string, std::uint64_t> rx;
  std::map<std::string, std::uint64_t> tx;
};

// Never fails: an engine that cannot be read gives two empty maps.
PeerCounters readWireGuardPeerCounters(engine::WireGuardEngine& engine);
base::Result<std::int64_t> readWireGuardListenPort(engine::WireGuardEngine& engine);

struct HostAgentPeer {
  std::string PublicKey;  // "public_key"
  std::string LocalIPv4;  // "local_ipv4"
};

// The reply to GET /v1/agent/peers.
struct PeersReply {
  std::string PresharedKey;  // "preshared_key"
  std::vector<HostAgentPeer> Peers;  // "peers"
  ~PeersReply();
};
// False when the JSON does not fit the record (a member of the wrong type);
// members the record lacks are ignored.
bool readPeersReply(const base::SecretJson& reply, PeersReply& out);

// The engine's peer table for `peers`: every client with a valid key and a
// plain IPv4 address inside `prefix` other than `gateway`, in the given order.
struct PeerTable {
  base::SecretString text;  // holds the preshared key
  int count = 0;
  std::vector<base::Ipv4Address> clients;  // the tunnel addresses written
};
PeerTable buildPeerTable(std::string_view presharedKeyHex, const std::vector<HostAgentPeer>& peers,
                         base::Ipv4Prefix prefix, base::Ipv4Address gateway);

struct SyncResult {
  int peerCount = 0;
  std::uint64_t receivedTotal = 0;  // sum of the engine's rx_bytes
  std::uint64_t sentTotal = 0;      // sum of the engine's tx_bytes
  // Failed with the control service's refusal of the node's credential
  // (Kind::CredentialRefused) or whatever else stopped the poll.
  base::Status status;
  // Saving the state file after the traffic report; a failure does not fail
  // the poll (the state stays in memory and the next report saves it again).
  base::Status saved;
};

// The poll, with what it needs from the service: the engine, the state it
// reports under (and saves to `statePath`), and the node's address plan.
class PeerSync {
 public:
  // Told the clients of every peer table just before it is applied, while
  // the clients it drops can still be reached.
  using ClientsApplied = std::function<void(const std::vector<base::Ipv4Address>&)>;

  PeerSync(engine::WireGuardEngine& engine, NodeHostState& state, std::string statePath, base::ContextPtr ctx,
           base::Ipv4Prefix prefix, base::Ipv4Address gateway, ClientsApplied clientsApplied = {})
      : engine_(engine), state_(state), statePath_(std::move(statePath)), ctx_(std::move(ctx)), prefix_(prefix),
        gateway_(gateway), clientsApplied_(std::move(clientsApplied)) {}

  SyncResult run();

 private:
  // Fails when the control service refused the node's credential; the save
  // of the state it advanced goes to `saved`.
  base::Status reportTraffic(const PeerCounters& counters, base::Status& saved);

  engine::WireGuardEngine& engine_;
  NodeHostState& state_;
  const std::string statePath_;
  const base::ContextPtr ctx_;
  const base::Ipv4Prefix prefix_;
  const base::Ipv4Address gateway_;
  const ClientsApplied clientsApplied_;
};

}  // namespace halvirvpn::nodehost
