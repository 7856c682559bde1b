// The ready-made tunnel device of the check: a userspace stack with one local
// address behind a packet device for the engine, and a dialer into it.
#pragma once

#include <memory>

#include "base/address.h"
#include "base/error.h"
#include "engine/network.h"
#include "engine/packet_device.h"

namespace halvirvpn::netstack {

struct Tunnel {
  // Posts one Up event. Closing it closes the stack: every connection ends.
  std::shared_ptr<engine::PacketDevice> device;
  // Dials through the stack; names are resolved by DNS queries to the tunnel's DNS server.
  std::shared_ptr<engine::Dialer> dialer;
};

base::Result<Tunnel> createTunnel(base::Ipv4Address localAddress, base::Ipv4Address dnsServer, int mtu);

}  // namespace halvirvpn::netstack
