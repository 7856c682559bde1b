// The egress probe: one HTTPS GET to an echo service that answers with the
// caller's public IPv4 address. The check runs it through the tunnel; public
// address discovery runs the same client directly.
#pragma once

#include <memory>
#include <string_view>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "engine/network.h"

namespace halvirvpn::tunnel {

// A client for one probe exchange: TLS 1.2+ with the system's roots, no
// keep-alive, redirects returned as replies, 5 s for the TLS handshake, 5 s
// for the reply header and 12 s for the whole exchange. With `dial` every
// connection (and every name lookup) goes through it and no proxy is used;
// without it connections are direct or through the environment's proxy.
std::unique_ptr<http::Client> newProbeClient(http::DialHook dial = {});

// GETs `url` with `client` and returns the public IPv4 address the echo
// service reported.
base::Result<base::Ipv4Address> probeResponse(const base::ContextPtr& ctx, http::Client& client,
                                              std::string_view url);

// Runs the probe through the tunnel behind `dialer`.
base::Result<base::Ipv4Address> probe(const base::ContextPtr& ctx, engine::Dialer& dialer, std::string_view url);

}  // namespace halvirvpn::tunnel
