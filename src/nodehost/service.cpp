#include "nodehost/service.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "nodehost/events.h"
#include "nodehost/gateway_device.h"
#include "nodehost/peer_sync.h"
#include "platform/memory.h"
#include "tunnel/keys.h"
#include "wireguard/wireguard.h"

namespace halvirvpn::nodehost {
namespace {

constexpr std::size_t kNodeMtu = 1280;
constexpr int kNodePrefixLength = 24;
// How long the resets of the flows the node ends may take to leave through
// the engine before their clients' peers go.
constexpr std::chrono::milliseconds kResetDrain{250};

bool credentialRefused(const base::Status& status) {
  return !status && status.error().kind() == base::Error::Kind::CredentialRefused;
}

// A poll that went through says so with `message`, or with the reason its
// state file could not be saved.
std::string savedOr(const SyncResult& poll, std::string message) {
  return poll.saved ? std::move(message) : poll.saved.error().message();
}

// Ends every flow with resets, empties the peer table and closes the
// engine, whatever way the run ends.
class EngineGuard {
 public:
  EngineGuard(std::unique_ptr<engine::WireGuardEngine> engine, std::shared_ptr<GatewayDevice> gateway)
      : engine_(std::move(engine)), gateway_(std::move(gateway)) {}
  ~EngineGuard() {
    gateway_->endAllFlows(kResetDrain);
    (void)engine_->set(kEmptyPeerTable);
    engine_->close();
  }
  engine::WireGuardEngine& operator*() const { return *engine_; }
  engine::WireGuardEngine* operator->() const { return engine_.get(); }

 private:
  std::unique_ptr<engine::WireGuardEngine> engine_;
  std::shared_ptr<GatewayDevice> gateway_;
};

// Ticks every `interval` from the start; a tick that falls due while a poll
// runs waits, but never more than one.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval)
      : interval_(std::chrono::duration_cast<base::Clock::duration>(interval)), next_(base::Clock::now() + interval_) {}

  // Waits for the next tick; false once ctx has ended.
  bool wait(const base::Context& ctx) {
    const auto now = base::Clock::now();
    if (now > next_ + interval_) next_ += (now - next_) / interval_ * interval_;
    if (ctx.waitUntil(next_)) return false;
    next_ += interval_;
    return true;
  }

 private:
  const base::Clock::duration interval_;
  base::Clock::time_point next_;
};

}  // namespace

base::Status serveUserspaceNode(const base::ContextPtr& ctx, const std::string& statePath, NodeHostState& state,
                                std::chrono::nanoseconds pollInterval, std::chrono::nanoseconds grace,
                                std::ostream& out, const NodeForwardPolicy& policy) {
  const auto prefix = base::Ipv4Prefix::parse(state.Subnet);
  if (!prefix || prefix->length != kNodePrefixLength) return base::makeError("invalid hosted node subnet");
  const base::Ipv4Prefix network{prefix->network(), kNodePrefixLength};
  const base::Ipv4Address gateway(network.address.value() + 1);

  auto privateKey = tunnel::decodeWireGuardKey(state.PrivateKey);
  if (!privateKey) return base::makeError("invalid hosted node private key");
  std::string privateHex = base::hexEncode(*privateKey);
  base::secureZero(*privateKey);

  auto device = newGatewayDevice(ctx, gateway, kNodeMtu, policy, ForwardingSettings{});
  if (!device) {
    base::secureZero(privateHex);
    return device.error();
  }
  auto created = wireguard::createEngine(*device);
  if (!created) {
    base::secureZero(privateHex);
    return created.error();
  }
  EngineGuard engine(std::move(*created), *device);

  std::string listener = fmt::format("private_key={}\nlisten_port={}\nreplace_peers=true\n", privateHex, state.ListenPort);
  base::secureZero(privateHex);
  const base::Status configured = engine->set(listener);
  base::secureZero(listener);
  if (!configured) return base::makeError("could not configure local WireGuard UDP listener (port may be in use)");
  if (!engine->up()) return base::makeError("could not bring up local WireGuard node");
  if (auto port = readWireGuardListenPort(*engine); port && *port > 0) state.ListenPort = *port;

  auto event = [&](std::string_view kind, const SyncResult& sync, std::string message) {
    writeNodeHostEvent(out, NodeHostEvent{.State = std::string(kind),
                                          .NodeID = state.NodeID,
                                          .Name = state.Name,
                                          .Endpoint = state.Endpoint,
                                          .ListenPort = state.ListenPort,
                                          .Subnet = state.Subnet,
                                          .PeerCount = sync.peerCount,
                                          // The event counts from the clients' side, the engine
                                          // from the node's: what it received the clients sent.
                                          .TxBytes = sync.receivedTotal,
                                          .RxBytes = sync.sentTotal,
                                          .Message = std::move(message)});
  };

  // A client the poll drops loses its flows at once, not only its tunnel.
  PeerSync sync(*engine, state, statePath, ctx, network, gateway,
                [gatewayDevice = *device](const std::vector<base::Ipv4Address>& clients) {
                  gatewayDevice->endFlowsExcept(clients, kResetDrain);
                });
  auto lastSuccess = base::Clock::now();
  const SyncResult first = sync.run();
  if (first.status) {
    lastSuccess = base::Clock::now();
    event("running", first, savedOr(first, "node host active"));
  } else if (credentialRefused(first.status)) {
    return first.status;
  } else {
    event("degraded", SyncResult{}, first.status.error().message());
  }

  Ticker ticker(pollInterval);
  while (ticker.wait(*ctx)) {
    // What the flows ended since the last poll freed goes back to the system.
    platform::releaseFreeMemory();
    if (policy.refresh) policy.refresh();
    const SyncResult poll = sync.run();
    if (poll.status) {
      lastSuccess = base::Clock::now();
      event("running", poll, savedOr(poll, ""));
      continue;
    }
    if (credentialRefused(poll.status)) return poll.status;
    if (base::Clock::now() - lastSuccess > grace) {
      (void)engine->set(kEmptyPeerTable);
      return base::makeError("control service unreachable past grace period; fail-closed");
    }
    event("degraded", poll, poll.status.error().message());
  }
  event("stopped", SyncResult{}, "node host stopped");
  return base::Status::success();
}

}  // namespace halvirvpn::nodehost
