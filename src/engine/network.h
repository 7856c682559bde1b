// The tunnel's network as the program uses it: dialing stream connections
// through the userspace stack, host names resolved through the tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::engine {

class Dialer {
 public:
  virtual ~Dialer() = default;

  // network is "tcp" or "tcp4"; host an IPv4 literal or a name resolved by
  // DNS through the tunnel. Honours the context's cancellation and deadline.
  virtual base::Result<std::unique_ptr<base::StreamConnection>> dial(const base::ContextPtr& ctx,
                                                                     std::string_view network,
                                                                     std::string_view host, std::uint16_t port) = 0;

  // The IPv4 addresses of `name`, by DNS through the tunnel: for a caller
  // that vets the address before it dials it.
  virtual base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr& ctx, std::string_view name) = 0;

  // A UDP flow to `remote` through the tunnel.
  virtual base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(base::Ipv4Endpoint remote) = 0;
};

}  // namespace halvirvpn::engine
