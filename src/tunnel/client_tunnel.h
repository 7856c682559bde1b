// The client's end of a tunnel to one node, wholly inside the process: the
// WireGuard engine over a userspace stack, and a dialer into that stack.
// `account check` holds one for a probe, `account connect` for as long as it
// serves.
//
// Threads: none of its own. The engine's threads (wireguard/device.h) and the
// stack's (netstack/stack.h) run while it lives; the destructor closes the
// engine, which closes the device and the stack and joins them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "engine/network.h"
#include "engine/wireguard_engine.h"
#include "netstack/tunnel.h"
#include "tunnel/config.h"

namespace halvirvpn::tunnel {

// What the engine tells of the node: its last completed handshake (wall
// clock) and the bytes carried each way.
struct TunnelStats {
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
};

class ClientTunnel {
 public:
  // `config` must have passed validateConfig. With a `keepalive` the engine
  // sends an empty packet after that long without traffic, which keeps the
  // node's session and any NAT on the way open (zero: none).
  static base::Result<std::unique_ptr<ClientTunnel>> open(const Config& config, std::chrono::seconds keepalive);
  ~ClientTunnel();
  ClientTunnel(const ClientTunnel&) = delete;
  ClientTunnel& operator=(const ClientTunnel&) = delete;

  engine::Dialer& dialer() { return *tunnel_.dialer; }
  base::Result<TunnelStats> stats();

 private:
  ClientTunnel(netstack::Tunnel tunnel, std::unique_ptr<engine::WireGuardEngine> engine)
      : tunnel_(std::move(tunnel)), engine_(std::move(engine)) {}
  netstack::Tunnel tunnel_;
  std::unique_ptr<engine::WireGuardEngine> engine_;
};

// The figures in the engine's configuration text (the one peer's).
TunnelStats parseTunnelStats(std::string_view engineConfig);

}  // namespace halvirvpn::tunnel
