/*
 * Decides which targets a node may dial, supplies the dialers, and asks an outside service for the
 * node's own address. The policy's allowTarget and refresh share one HostAddresses, so a refresh
 * changes the answers given to flows that arrive later.
 */
#include "nodehost/address_policy.h"

#include <algorithm>
#include <chrono>

#include "base/build_settings.h"
#include "platform/dial.h"
#include "platform/host_addresses.h"
#include "tunnel/probe.h"

namespace halvirvpn::nodehost {
namespace {

using base::Ipv4Address;

constexpr std::chrono::seconds kDialTimeout{8};

}  // namespace

HostAddresses::HostAddresses(std::vector<base::Ipv4Address> fixed, Reader read)
    : fixed_(std::move(fixed)), read_(read ? std::move(read) : Reader(platform::hostIpv4Addresses)) {
  refresh();
}

void HostAddresses::refresh() {
  // Runs before the lock is taken, so lookups from forwarding threads never wait for the
  // interfaces to be listed.
  auto read = read_();
  if (!read) return;
  std::lock_guard lock(mu_);
  interfaces_ = std::move(*read);
}

bool HostAddresses::contains(Ipv4Address address) const {
  // Needs no lock: fixed_ is const after construction.
  if (std::find(fixed_.begin(), fixed_.end(), address) != fixed_.end()) return true;
  std::lock_guard lock(mu_);
  return std::find(interfaces_.begin(), interfaces_.end(), address) != interfaces_.end();
}

bool isForwardable(const base::IpAddress& address, const HostAddresses& host) {
  // Must come first, as the dereference below relies on the address being IPv4.
  if (!isPublicInternetIPv4(address)) return false;
  return !host.contains(*base::asIpv4(address));
}

NodeForwardPolicy defaultNodeForwardPolicy(std::shared_ptr<HostAddresses> host) {
  // The callbacks hold `host` by shared_ptr, so it lives as long as any copy of them.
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
