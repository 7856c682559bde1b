/*
 * Runs one connect session on the caller's thread. The options settle first, enrollment yields a
 * tunnel configuration, and the tunnel's dialer then carries what the local proxy serves. A loop
 * polls the tunnel's stats, feeds the last handshake to the health tracker and turns its state
 * into log lines. The atomic usable flag links the two sides: the loop writes it and the proxy's
 * callback reads it. Cancelling ends the loop with success, a lost tunnel with an error.
 */
#include "account/connect.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "account/actions.h"
#include "account/connect_options.h"
#include "localproxy/server.h"
#include "platform/process.h"
#include "tunnel/client_tunnel.h"
#include "tunnel/health.h"

namespace halvirvpn::account {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// Often enough that the node's session and a NAT's mapping on the way stay
// open while nothing else is sent.
constexpr std::chrono::seconds kKeepalive = 25s;
constexpr auto kWatchInterval = 1s;
constexpr auto kStatsInterval = 1min;

// Drops the part of a second: 1.9 s gives 1.
long long secondsBetween(SystemClock::time_point from, SystemClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Flushes after each line, so a reader of a pipe or file sees an event when it happens.
class EventLog {
 public:
  EventLog(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    if (quiet_) return;
    out_ << fmt::format(format, std::forward<Args>(args)...) << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
  const bool quiet_;
};

}  // namespace

base::Status runConnect(const base::ContextPtr& ctx, std::ostream& events, const AccountProfile& profile,
                        const AccountOptions& options) {
  auto settings = settleConnectOptions(options);
  if (!settings) return settings.error();
  auto config = enrollWithNode(ctx, profile, settings->nodeID);
  if (!config) return config.error();
  HALVIRVPN_TRY(tunnel::validateConfig(*config));
  auto tunnel = tunnel::ClientTunnel::open(*config, kKeepalive);
  if (!tunnel) return tunnel.error();

  const auto started = SystemClock::now();
  tunnel::TunnelHealth health(started);
  // Until the tunnel is found down, clients' streams are tried: the first
  // one may be what brings the handshake about.
  std::atomic<bool> usable{true};
  platform::raiseOpenFileLimit();  // one socket per local client
  // The callback holds a reference to usable, and the dialer comes from the tunnel; both are
  // declared earlier, so on an early return the server is destroyed before them.
  auto server = localproxy::Server::start({settings->socks, settings->http}, (*tunnel)->dialer(),
                                          [&usable] { return usable.load(); });
  if (!server) return server.error();

  EventLog log(events, settings->quiet);
  log("serving SOCKS5 on {}", settings->socks.toString());
  if (settings->http) log("serving HTTP proxy on {}", settings->http->toString());
  auto nextStats = started + kStatsInterval;
  while (!ctx->waitFor(kWatchInterval)) {
    auto stats = (*tunnel)->stats();
    if (!stats) continue;
    const auto now = SystemClock::now();
    if (health.observe(now, stats->lastHandshake)) {
      usable = health.state() != tunnel::TunnelHealth::State::Down;
      if (health.state() == tunnel::TunnelHealth::State::Up) {
        log("up: tunnel to node {} at {}", settings->nodeID, config->Endpoint);
      } else {
        // Before the first handshake the silence is counted from the session's start.
        log("down: no handshake with node {} for {} s", settings->nodeID,
            secondsBetween(stats->lastHandshake.value_or(started), now));
      }
    }
    if (health.lost(now)) {
      return base::errorf("tunnel to node {} lost: no handshake for {} s", settings->nodeID,
                          secondsBetween(stats->lastHandshake.value_or(started), now));
    }
    if (now >= nextStats) {
      // Counted from now, not from the missed time, so a long stall is followed by one line
      // instead of a burst.
      nextStats = now + kStatsInterval;
      if (stats->lastHandshake) {
        log("handshake {} s ago, sent {} bytes, received {} bytes", secondsBetween(*stats->lastHandshake, now),
            stats->txBytes, stats->rxBytes);
      }
    }
  }
  (*server)->stop();
  log("disconnected");
  return base::Status::success();
}

}  // namespace halvirvpn::account
