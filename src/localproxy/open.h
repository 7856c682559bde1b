// Opening a client's destination through the tunnel, and what the client is
// told when that fails.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/connection.h"
#include "base/context.h"
#include "engine/network.h"
#include "proxy/http_request.h"
#include "proxy/socks5.h"
#include "proxy/step.h"

namespace halvirvpn::localproxy {

// Why a destination could not be opened.
enum class OpenFailure {
  TunnelDown,   // no working session with the node
  NotAllowed,   // not on the public internet: the node would refuse it
  HostUnknown,  // the name did not resolve
  Refused,      // the destination (or the node for it) reset the connection
  TimedOut,     // no answer in time
  Failed,       // anything else
};

using Opened = std::variant<std::unique_ptr<base::StreamConnection>, OpenFailure>;
using Opener = std::function<Opened(const proxy::Destination&)>;

// The address to use for a destination: a name resolved by DNS through the
// tunnel (never the host's resolver), and nothing the node would refuse.
std::variant<base::Ipv4Endpoint, OpenFailure> resolveDestination(const base::ContextPtr& ctx, engine::Dialer& dialer,
                                                                 const proxy::Destination& destination);

// Dials the resolved destination through the tunnel, all within the context.
Opened openThroughTunnel(const base::ContextPtr& ctx, engine::Dialer& dialer, const proxy::Destination& destination);

// A dial's error as the client is told it.
OpenFailure failureOf(const base::Error& dialError);
proxy::socks5::Reply socksReply(OpenFailure failure);
proxy::http::Status httpStatus(OpenFailure failure);

}  // namespace halvirvpn::localproxy
