#include "nodehost/address_policy.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/build_settings.h"
#include "platform/dial.h"
#include "platform/host_addresses.h"
#include "tunnel/probe.h"

namespace halvirvpn::nodehost {
namespace {

using base::Ipv4Address;
using base::Ipv4Prefix;

constexpr std::chrono::seconds kDialTimeout{8};

// Constant-initialised: ready before the first command runs.
constexpr std::array kNotGlobalUnicast = {
    Ipv4Prefix{Ipv4Address(0, 0, 0, 0), 32},   Ipv4Prefix{Ipv4Address(255, 255, 255, 255), 32},
    Ipv4Prefix{Ipv4Address(127, 0, 0, 0), 8},  Ipv4Prefix{Ipv4Address(224, 0, 0, 0), 4},
    Ipv4Prefix{Ipv4Address(169, 254, 0, 0), 16},
};
constexpr std::array kPrivate = {
    Ipv4Prefix{Ipv4Address(10, 0, 0, 0), 8},
    Ipv4Prefix{Ipv4Address(172, 16, 0, 0), 12},
    Ipv4Prefix{Ipv4Address(192, 168, 0, 0), 16},
};
// Shared address space, benchmarking, protocol assignments and the three
// documentation networks: routed nowhere on the public internet.
constexpr std::array kReserved = {
    Ipv4Prefix{Ipv4Address(100, 64, 0, 0), 10},   Ipv4Prefix{Ipv4Address(198, 18, 0, 0), 15},
    Ipv4Prefix{Ipv4Address(192, 0, 0, 0), 24},    Ipv4Prefix{Ipv4Address(192, 0, 2, 0), 24},
    Ipv4Prefix{Ipv4Address(198, 51, 100, 0), 24}, Ipv4Prefix{Ipv4Address(203, 0, 113, 0), 24},
    Ipv4Prefix{Ipv4Address(255, 255, 255, 255), 32},
};

template <std::size_t N>
bool inAny(const std::array<Ipv4Prefix, N>& prefixes, Ipv4Address address) {
  for (const auto& prefix : prefixes) {
    if (prefix.contains(address)) return true;
  }
  return false;
}

// The IPv4 address itself, or the one inside ::ffff:a.b.c.d.
std::optional<Ipv4Address> asIpv4(const base::IpAddress& address) {
  if (address.isV4) return address.v4;
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.v6.begin())) return std::nullopt;
  const auto& b = address.v6;
  return Ipv4Address(b[12], b[13], b[14], b[15]);
}

}  // namespace

bool isPublicInternetIPv4(const base::IpAddress& address) {
  const auto v4 = asIpv4(address);
  if (!v4) return false;
  // Loopback, link-local, multicast, unspecified and broadcast are all in
  // the first table.
  if (inAny(kNotGlobalUnicast, *v4) || inAny(kPrivate, *v4)) return false;
  return !inAny(kReserved, *v4);
}

HostAddresses::HostAddresses(std::vector<base::Ipv4Address> fixed, Reader read)
    : fixed_(std::move(fixed)), read_(read ? std::move(read) : Reader(platform::hostIpv4Addresses)) {
  refresh();
}

void HostAddresses::refresh() {
  auto read = read_();
  if (!read) return;
  std::lock_guard lock(mu_);
  interfaces_ = std::move(*read);
}

bool HostAddresses::contains(Ipv4Address address) const {
  if (std::find(fixed_.begin(), fixed_.end(), address) != fixed_.end()) return true;
  std::lock_guard lock(mu_);
  return std::find(interfaces_.begin(), interfaces_.end(), address) != interfaces_.end();
}

bool isForwardable(const base::IpAddress& address, const HostAddresses& host) {
  if (!isPublicInternetIPv4(address)) return false;
  return !host.contains(*asIpv4(address));
}

NodeForwardPolicy defaultNodeForwardPolicy(std::shared_ptr<HostAddresses> host) {
  return NodeForwardPolicy{
      .allowTarget = [host](const base::IpAddress& address) { return isForwardable(address, *host); },
      .dialTCP = [](const base::ContextPtr& ctx, base::Ipv4Endpoint target) {
        return platform::dialTcp(ctx, target, kDialTimeout);
      },
      .dialUDP = [](const base::ContextPtr& ctx, base::Ipv4Endpoint target) { return platform::dialUdp(ctx, target); },
      .refresh = [host] { host->refresh(); },
  };
}

base::Result<base::Ipv4Address> discoverPublicIPv4(const base::ContextPtr& ctx) {
  auto client = tunnel::newProbeClient();
  auto address = tunnel::probeResponse(ctx, *client, base::settings::kDefaultProbeUrl);
  client->closeIdleConnections();
  return address;
}

}  // namespace halvirvpn::nodehost
