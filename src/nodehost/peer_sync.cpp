/*
 * Runs one poll of a hosted node against the control service and turns the answer into engine
 * configuration text. PeerSync::run reads the engine's counters, reports them under the state's
 * generation and sequence, then fetches the peer list, filters it and applies it as one replacing
 * table. A refused credential empties the engine's table at either request, while other failures
 * leave the current table in place. Text that may hold keys is wiped as soon as it has been used.
 */
#include "nodehost/peer_sync.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "engine/config_text.h"
#include "nodehost/agent_api.h"
#include "tunnel/keys.h"

namespace halvirvpn::nodehost {
namespace {

constexpr std::string_view kPeersPath = "/v1/agent/peers";
constexpr std::string_view kTrafficPath = "/v1/agent/traffic";
constexpr int kHttpUnauthorized = 401;
constexpr int kHttpForbidden = 403;
constexpr int kHttpConflict = 409;

bool credentialRefused(int status) { return status == kHttpUnauthorized || status == kHttpForbidden; }

// The control service refused the node's credential; `how` tells the report's
// "rejected" from the peer list's "revoked".
base::Error credentialRefusedError(std::string_view how) {
  // Callers test the kind, not the text: serveUserspaceNode ends its run on CredentialRefused but
  // treats other failures as degraded until its grace period is over.
  return base::Error(fmt::format("control service {} node credentials", how), base::Error::Kind::CredentialRefused);
}

// Takes the key by reference because it wipes it: the caller's key is unusable afterwards, and
// only the returned hex remains.
std::string keyHex(tunnel::Key& key) {
  std::string hex = base::hexEncode(key);
  base::secureZero(key);
  return hex;
}

// A text member of a reply object: missing or null reads as empty.
bool readText(const base::SecretJson& object, const char* key, std::string& out) {
  // A missing member leaves `out` untouched, so callers pass a string that is still empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out.assign(it->get_ref<const base::SecretString&>());
  return true;
}

}  // namespace

PeerCounters readWireGuardPeerCounters(engine::WireGuardEngine& engine) {
  PeerCounters counters;
  auto text = engine.get();
  if (!text) return counters;
  std::string current;
  engine::forEachSetting(*text, [&](std::string_view key, std::string_view value) {
    if (key == "public_key") {
      auto bytes = base::hexDecode(value);
      // Counter lines follow the public_key line of their peer, so the key is remembered between
      // callbacks. A malformed key clears it, which drops that peer's counters instead of adding
      // them to the previous peer's.
      current = bytes && bytes->size() == tunnel::kKeySize ? base::base64Encode(*bytes) : std::string();
      return;
    }
    auto* counter = key == "rx_bytes" ? &counters.rx : key == "tx_bytes" ? &counters.tx : nullptr;
    if (current.empty() || !counter) return;
    if (auto parsed = base::parseDecimal<std::uint64_t>(value)) (*counter)[current] = *parsed;
  });
  // The engine's dump includes the private and preshared keys, not just counters.
  base::secureZero(*text);
  return counters;
}

base::Result<std::int64_t> readWireGuardListenPort(engine::WireGuardEngine& engine) {
  auto text = engine.get();
  if (!text) return text.error();
  std::optional<base::Result<std::int64_t>> port;
  engine::forEachSetting(*text, [&](std::string_view key, std::string_view value) {
    // The first listen_port decides, even when it is invalid; later ones are ignored.
    if (port || key != "listen_port") return;
    auto parsed = base::parseDecimal<std::int64_t>(value);
    port = parsed ? base::Result<std::int64_t>(*parsed)
                  : base::Result<std::int64_t>(base::errorf("invalid listen_port {}", base::quote(value)));
  });
  base::secureZero(*text);
  if (!port) return base::makeError("listen_port not found");
  return std::move(*port);
}

PeersReply::~PeersReply() { base::secureZero(PresharedKey); }

// On false, `out` may already be partly filled, so it must not be used.
bool readPeersReply(const base::SecretJson& reply, PeersReply& out) {
  if (reply.is_null()) return true;
  if (!reply.is_object() || !readText(reply, "preshared_key", out.PresharedKey)) return false;
  auto peers = reply.find("peers");
  if (peers == reply.end() || peers->is_null()) return true;
  if (!peers->is_array()) return false;
  for (const auto& record : *peers) {
    HostAgentPeer& peer = out.Peers.emplace_back();
    // A null record stays as a peer with empty fields, left to buildPeerTable's checks.
    if (record.is_null()) continue;
    if (!record.is_object() || !readText(record, "public_key", peer.PublicKey) ||
        !readText(record, "local_ipv4", peer.LocalIPv4)) {
      return false;
    }
  }
  return true;
}

PeerTable buildPeerTable(std::string_view presharedKeyHex, const std::vector<HostAgentPeer>& peers,
                         base::Ipv4Prefix prefix, base::Ipv4Address gateway) {
  PeerTable table;
  // Starting from the replacing line makes the text a complete table: peers not listed after it
  // are removed, and an empty list removes them all.
  table.text = kEmptyPeerTable;
  for (const HostAgentPeer& peer : peers) {
    auto key = tunnel::decodeWireGuardKey(peer.PublicKey);
    const auto address = base::IpAddress::parse(peer.LocalIPv4);
    if (!key || !address || !address->isV4 || !prefix.contains(address->v4) || address->v4 == gateway) {
      // keyHex is not reached on this path, so a valid key with an unusable address is wiped here.
      if (key) base::secureZero(*key);
      continue;
    }
    table.text += "public_key=" + keyHex(*key) + "\n";
    ((table.text += "preshared_key=") += presharedKeyHex) += "\n";
    table.text += "replace_allowed_ips=true\n";
    table.text += "allowed_ip=" + address->v4.toString() + "/32\n";
    table.clients.push_back(address->v4);
    ++table.count;
  }
  return table;
}

base::Status PeerSync::reportTraffic(const PeerCounters& counters, base::Status& saved) {
  // The state advances only on acceptance. From Sequence 4 this sends 5; success stores 5, while a
  // failed request keeps 4 and the next poll sends 5 again. After a conflict the new generation
  // starts by sending 1.
  const std::uint64_t sequence = state_.Sequence + 1;
  base::json::Json samples = base::json::Json::array();
  // Received counters choose the peers: a key found only in tx is not reported, and one without a
  // tx entry reports 0 sent.
  for (const auto& [publicKey, received] : counters.rx) {
    const auto sent = counters.tx.find(publicKey);
    samples.push_back({{"public_key", publicKey},
                       {"received_bytes", received},
                       {"sent_bytes", sent == counters.tx.end() ? 0 : sent->second}});
  }
  const base::json::Json body = {{"generation", state_.Generation}, {"peers", samples}, {"sequence", sequence}};
  const AgentOutcome outcome =
      agentAPIRequest(ctx_, state_.ControlURL, state_.AgentToken, "POST", kTrafficPath, body, nullptr);
  if (credentialRefused(outcome.status)) return credentialRefusedError("rejected");
  if (outcome.status == kHttpConflict) {
    // The service lost track of this series: start a new one. This poll's
    // samples are not sent again.
    auto generation = newNodeGeneration();
    if (generation) {
      state_.Generation = std::move(*generation);
      state_.Sequence = 0;
      saved = saveNodeHostState(statePath_, state_);
    }
  } else if (outcome.result) {
    state_.Sequence = sequence;
    saved = saveNodeHostState(statePath_, state_);
  }
  // Failures other than a refused credential don't stop the poll, so the peer list is still
  // fetched.
  return base::Status::success();
}

SyncResult PeerSync::run() {
  const PeerCounters counters = readWireGuardPeerCounters(engine_);
  SyncResult result;
  for (const auto& [key, value] : counters.rx) result.receivedTotal += value;
  for (const auto& [key, value] : counters.tx) result.sentTotal += value;
  // Without totals the result carries only the error; with them it also keeps the outcome of
  // saving the state.
  auto fail = [&](base::Error error, bool withTotals) {
    SyncResult failed;
    if (withTotals) failed = result;
    failed.peerCount = 0;
    failed.status = std::move(error);
    return failed;
  };

  // An idle node with nothing accepted yet in this generation skips the report; once Sequence is
  // above 0, even an empty sample list is sent.
  if (!counters.rx.empty() || state_.Sequence != 0) {
    if (base::Status reported = reportTraffic(counters, result.saved); !reported) {
      (void)engine_.set(kEmptyPeerTable);
      return fail(reported.error(), false);
    }
  }

  PeersReply reply;
  const AgentOutcome outcome = agentAPIRequest(ctx_, state_.ControlURL, state_.AgentToken, "GET", kPeersPath,
                                               std::nullopt,
                                               [&reply](const base::json::Json& json) { return readPeersReply(json, reply); });
  if (credentialRefused(outcome.status)) {
    (void)engine_.set(kEmptyPeerTable);
    return fail(credentialRefusedError("revoked"), false);
  }
  // The engine keeps its last table here, so a brief outage doesn't disconnect clients; the caller
  // decides how long that may last.
  if (!outcome.result) return fail(outcome.result.error(), true);

  auto presharedKey = tunnel::decodePresharedKey(reply.PresharedKey);
  if (!presharedKey) return fail(base::makeError("control service returned an invalid preshared key"), true);
  std::string presharedHex = keyHex(*presharedKey);
  const PeerTable table = buildPeerTable(presharedHex, reply.Peers, prefix_, gateway_);
  base::secureZero(presharedHex);
  if (clientsApplied_) clientsApplied_(table.clients);
  // The callback above has to come first, because resets for dropped clients can't reach them once
  // this call has removed their peers.
  if (!engine_.set(table.text)) return fail(base::makeError("could not apply WireGuard peer table"), true);
  result.peerCount = table.count;
  return result;
}

}  // namespace halvirvpn::nodehost
