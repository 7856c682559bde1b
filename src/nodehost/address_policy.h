// Which destinations a hosted node opens connections to on its clients'
// behalf (public IPv4 internet only), the dialers it opens them with, and the
// discovery of the node's own public address.
#pragma once

#include <functional>
#include <memory>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::nodehost {

// Built once per node run and shared read-only by every forwarding thread.
struct nodeForwardPolicy {
  std::function<bool(const base::IpAddress&)> allowTarget;
  std::function<base::Result<std::unique_ptr<base::StreamConnection>>(const base::ContextPtr&, base::Ipv4Endpoint)>
      dialTCP;
  std::function<base::Result<std::unique_ptr<base::DatagramConnection>>(const base::ContextPtr&, base::Ipv4Endpoint)>
      dialUDP;
};

bool isPublicInternetIPv4(const base::IpAddress& address);

// allowTarget = isPublicInternetIPv4; TCP and UDP over IPv4 through the host's
// sockets, 8 s to connect, ended early when the caller's context ends.
nodeForwardPolicy defaultNodeForwardPolicy();

// The host's public IPv4 address as the default egress-echo service sees it,
// fetched directly (or through the environment's proxy).
base::Result<base::Ipv4Address> discoverPublicIPv4(const base::ContextPtr& ctx);

}  // namespace halvirvpn::nodehost
