// Outbound connections of the host itself over IPv4: what a hosted node opens
// on its clients' behalf. Errors follow the stack's own connections: those of
// base/connection.h (refused, reset, timed out, cancelled, closed) with their
// kinds, or the system's reason for anything else.
#pragma once

#include <chrono>
#include <memory>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::platform {

// A TCP connection to `remote`. Fails with the timeout message when it is not
// made within `timeout` or before the context's deadline, and with the
// cancellation message as soon as the context is cancelled. The connection's
// closeWrite() shuts down the sending side; close() wakes blocked calls.
base::Result<std::unique_ptr<base::StreamConnection>> dialTcp(const base::ContextPtr& ctx, base::Ipv4Endpoint remote,
                                                              std::chrono::milliseconds timeout);

// A UDP socket connected to `remote` (no local address or port chosen by us).
// A datagram longer than the buffer given to read() is cut to the buffer.
base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(const base::ContextPtr& ctx,
                                                                base::Ipv4Endpoint remote);

}  // namespace halvirvpn::platform
