// The hosted node's packet device: the WireGuard engine hands it the clients'
// decrypted IPv4 packets, and a promiscuous userspace stack behind it
// terminates every TCP stream and UDP flow and hands them to the flow
// forwarders, which re-create them as the host's own connections.
#pragma once

#include <cstddef>
#include <memory>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/packet_device.h"
#include "nodehost/address_policy.h"

namespace halvirvpn::nodehost {

class gatewayTUN;

// Builds the stack (the gateway's /32, promiscuous, spoofing, default route,
// TCP and UDP forwarders bound to `policy`) and the device over it. The
// device posts one Up event. `ctx` bounds the forwarders' dials.
base::Result<std::shared_ptr<engine::PacketDevice>> newGatewayTUN(const base::ContextPtr& ctx,
                                                                  base::Ipv4Address gateway, std::size_t mtu,
                                                                  nodeForwardPolicy policy);

}  // namespace halvirvpn::nodehost
