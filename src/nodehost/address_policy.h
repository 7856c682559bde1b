// Which destinations a hosted node opens connections to on its clients'
// behalf (public IPv4 internet only), the dialers it opens them with, and the
// discovery of the node's own public address.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::nodehost {

// Built once per node run and shared by every forwarding thread.
struct NodeForwardPolicy {
  std::function<bool(const base::IpAddress&)> allowTarget;
  std::function<base::Result<std::unique_ptr<base::StreamConnection>>(const base::ContextPtr&, base::Ipv4Endpoint)>
      dialTCP;
  std::function<base::Result<std::unique_ptr<base::DatagramConnection>>(const base::ContextPtr&, base::Ipv4Endpoint)>
      dialUDP;
  // Reads again what allowTarget depends on; the node calls it at each poll.
  // Empty: nothing to read.
  std::function<void()> refresh;
};

// The node host's own addresses, which no client may reach through the node
// (the node dials from the host itself, which a firewall in front of it lets
// through): every address of its interfaces, read again by refresh(), and
// the fixed ones it is known by (its advertised, or discovered, endpoint).
class HostAddresses {
 public:
  using Reader = std::function<base::Result<std::vector<base::Ipv4Address>>()>;

  // `read` lists the interfaces' addresses (the platform's by default).
  explicit HostAddresses(std::vector<base::Ipv4Address> fixed, Reader read = {});

  // Keeps the last list when the interfaces cannot be read.
  void refresh();
  bool contains(base::Ipv4Address address) const;

 private:
  const std::vector<base::Ipv4Address> fixed_;
  const Reader read_;
  mutable std::mutex mu_;
  std::vector<base::Ipv4Address> interfaces_;
};

// Public internet IPv4 and none of the host's own addresses.
bool isForwardable(const base::IpAddress& address, const HostAddresses& host);

// allowTarget = isForwardable with `host` (refresh reads it again); TCP and
// UDP over IPv4 through the host's sockets, 8 s to connect, ended early when
// the caller's context ends.
NodeForwardPolicy defaultNodeForwardPolicy(std::shared_ptr<HostAddresses> host);

// The host's public IPv4 address as the default egress-echo service sees it,
// fetched directly (or through the environment's proxy).
base::Result<base::Ipv4Address> discoverPublicIPv4(const base::ContextPtr& ctx);

}  // namespace halvirvpn::nodehost
