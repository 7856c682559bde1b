// A hosted node from start to stop: the WireGuard engine on the node's UDP
// port over the gateway device, a poll of the control service every
// interval (which also hands the memory freed since back to the system),
// status events, and failing closed.
//
// Threads: the caller's thread runs start-up, the poll loop and every agent
// request, and alone owns the state record. The engine's threads and the
// gateway device's forwarding workers run beside it and share only the
// engine, whose configuration may be set and read while packets flow. On
// every way out after the engine exists, the peer table is emptied and the
// engine closed; closing it closes the device, the stack and every flow, and
// joins all of their threads before serveUserspaceNode returns.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "nodehost/address_policy.h"
#include "nodehost/node_state.h"

namespace halvirvpn::nodehost {

inline constexpr std::chrono::seconds kNodeGracePeriod{120};

// Returns success when ctx is cancelled (after the "stopped" event); an error
// when the node cannot start, its credential is refused, or the control
// service stays unreachable past `grace`.
base::Status serveUserspaceNode(const base::ContextPtr& ctx, const std::string& statePath, NodeHostState& state,
                                std::chrono::nanoseconds pollInterval, std::chrono::nanoseconds grace,
                                std::ostream& out, const NodeForwardPolicy& policy);

}  // namespace halvirvpn::nodehost
