// The IPv4 addresses this host holds, so the node can tell its own
// addresses from the ones it forwards to.
#pragma once

#include <vector>

#include "base/address.h"
#include "base/error.h"

namespace halvirvpn::platform {

// Every IPv4 address assigned to an interface of this host, loopback
// included, whether the interface is up or not; sorted, each once. Read from
// the system on every call, so an address added or removed since shows.
base::Result<std::vector<base::Ipv4Address>> hostIpv4Addresses();

}  // namespace halvirvpn::platform
