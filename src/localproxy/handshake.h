// The first exchange with a SOCKS5 client: read its request, open the
// destination, answer (the HTTP proxy's is in http_exchange.h). Blocking, on
// the caller's thread, within the deadlines the caller set on the client
// connection.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "base/connection.h"
#include "localproxy/open.h"

namespace halvirvpn::localproxy {

// A client whose destination is open and answered: what remains is to relay.
struct Established {
  std::unique_ptr<base::StreamConnection> upstream;
  // What the client sent beyond its request: for the upstream, before relaying.
  std::vector<std::byte> ahead;
};

// A SOCKS5 client that asked for a UDP association, not yet answered.
struct UdpAssociateRequest {};

// Nothing (monostate) when the client is done with: answered with a failure,
// or gone.
using Socks5Outcome = std::variant<std::monostate, Established, UdpAssociateRequest>;
Socks5Outcome socks5Handshake(base::StreamConnection& client, const Opener& open);

}  // namespace halvirvpn::localproxy
