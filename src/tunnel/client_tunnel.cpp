/*
 * Builds a WireGuard engine over a userspace network stack and reads its counters back. open()
 * creates the stack, then the engine on the stack's device, and gives both to a ClientTunnel
 * before it configures the engine and brings it up. The settings text holds key material in both
 * directions, so it is wiped once used.
 */
#include "tunnel/client_tunnel.h"

#include <string>
#include <utility>

#include "base/codec.h"
#include "base/text.h"
#include "engine/config_text.h"
#include "tunnel/check.h"
#include "wireguard/wireguard.h"

namespace halvirvpn::tunnel {
namespace {

// WireGuard over IPv4 adds 60 bytes (20 IP, 8 UDP, 32 of its own), so a full packet leaves as 1340
// bytes, under Ethernet's usual 1500.
constexpr int kTunnelMtu = 1280;

}  // namespace

base::Result<std::unique_ptr<ClientTunnel>> ClientTunnel::open(const Config& config, std::chrono::seconds keepalive) {
  // Both parse: validateConfig accepted them.
  const auto localAddress = base::Ipv4Address::parse(config.LocalIPv4);
  const auto dnsServer = base::Ipv4Address::parse(config.DNSIPv4);
  auto tunnel = netstack::createTunnel(*localAddress, *dnsServer, kTunnelMtu);
  if (!tunnel.ok()) return base::makeError("could not create userspace tunnel");

  auto engine = wireguard::createEngine(tunnel->device, wireguard::EngineOptions{.verbose = false});
  // No ClientTunnel exists yet to close the device, so this path must do it itself.
  if (!engine.ok()) {
    (void)tunnel->device->close();
    return base::makeError("could not start WireGuard tunnel");
  }
  // From here on the engine closes with the tunnel object, whatever the
  // outcome; it takes the device and the stack, with their threads, along.
  std::unique_ptr<ClientTunnel> opened(new ClientTunnel(std::move(*tunnel), std::move(*engine)));

  auto settings = buildClientIPC(config, keepalive);
  if (!settings.ok()) return base::makeError("could not prepare WireGuard settings");
  const base::Status configured = opened->engine_->set(*settings);
  // Wiped before the status is looked at, so that a refused configuration leaves no key text here
  // either.
  base::secureZero(*settings);
  if (!configured.ok()) return base::makeError("could not configure WireGuard tunnel");
  if (!opened->engine_->up().ok()) return base::makeError("could not start WireGuard tunnel");
  return opened;
}

// Runs while both members are still alive. engine_ is declared after tunnel_, so it is also
// destroyed before the stack it runs over.
ClientTunnel::~ClientTunnel() { engine_->close(); }

base::Result<TunnelStats> ClientTunnel::stats() {
  auto text = engine_->get();
  if (!text) return text.error();
  // The text holds our private key.
  TunnelStats stats = parseTunnelStats(*text);
  base::secureZero(*text);
  return stats;
}

TunnelStats parseTunnelStats(std::string_view engineConfig) {
  TunnelStats stats;
  std::uint64_t seconds = 0, nanoseconds = 0;
  engine::forEachSetting(engineConfig, [&](std::string_view key, std::string_view value) {
    // Values that are not numbers, such as the keys, become 0 here and match none of the names
    // below.
    const std::uint64_t number = base::parseDecimal<std::uint64_t>(value).value_or(0);
    if (key == "last_handshake_time_sec") seconds = number;
    if (key == "last_handshake_time_nsec") nanoseconds = number;
    if (key == "tx_bytes") stats.txBytes = number;
    if (key == "rx_bytes") stats.rxBytes = number;
  });
  // Zero is the engine's "never".
  if (seconds != 0 || nanoseconds != 0) {
    // Seconds 1700000000 with nanoseconds 500000000 give the instant 1700000000.5 s after the
    // epoch; the cast drops anything finer than the clock's tick.
    stats.lastHandshake = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanoseconds)));
  }
  return stats;
}

}  // namespace halvirvpn::tunnel
