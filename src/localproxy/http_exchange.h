// One request of an HTTP-proxy client, carried out: a CONNECT is opened and
// answered, for the relay to go on with; any other request goes to its
// destination on an upstream connection of its own ("Connection: close"
// there), and the response comes back whole, its body passed through by its
// framing. Blocking, on the caller's thread.
//
// The client's connection may then carry its next request when the client
// asked for that and the response's body ends by its framing; what the
// client sent early stays in its input for that request. A response the
// upstream ends before its framing is complete aborts the client's
// connection, so the client cannot take it for a whole one.
#pragma once

#include <chrono>
#include <functional>
#include <variant>

#include "base/connection.h"
#include "localproxy/handshake.h"
#include "localproxy/open.h"
#include "localproxy/stream_input.h"

namespace halvirvpn::localproxy {

// Answered; the client's connection may carry its next request.
struct Exchanged {};

// Nothing (monostate) when the client is done with: answered and to be
// closed, or gone.
using HttpOutcome = std::variant<std::monostate, Established, Exchanged>;

// Told of the upstream connection as the exchange starts to use it, and of
// nullptr before it lets it go, so that its owner can close it to end the
// exchange at once; false: give up at once.
using UpstreamWatch = std::function<bool(base::StreamConnection*)>;

// Reads the request within the deadlines set on the client's connection;
// then each read or write waits at most `stall`.
HttpOutcome httpExchange(StreamInput& client, const Opener& open, const UpstreamWatch& watch,
                         base::Clock::duration stall);

}  // namespace halvirvpn::localproxy
