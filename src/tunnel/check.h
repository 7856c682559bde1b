// The connectivity check: a WireGuard tunnel to one node, brought up wholly
// inside the process, and an egress probe through it.
//
// Threads: the check runs on the caller's thread. While the tunnel is up, the
// WireGuard engine's threads (wireguard/device.h) and the stack's timer
// thread (netstack/stack.h) run beside it, and the probe's HTTP connections
// through the tunnel add their relay threads (http/client.h). On every way
// out the probe's transfers end first, then the engine is closed, which
// closes the stack; each joins its own threads before the check returns.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/config.h"

namespace halvirvpn::tunnel {

struct CheckResult {
  bool OK = false;
  std::string EgressIP;  // dotted quad, as the echo service saw the tunnel's traffic
};

// {"ok":...,"egress_ip":"..."}, compact, members in that order.
std::string encodeCheckResult(const CheckResult& result);

// The engine's configuration text for the client side of the tunnel: our
// private key, the node as the one peer at its endpoint, all IPv4 through it,
// and a persistent keepalive when `keepalive` is not zero. Fails with the key
// decoder's error; decoded keys are wiped on every path.
base::Result<std::string> buildClientIPC(const Config& config, std::chrono::seconds keepalive = {});

// Validates `config`, brings the tunnel up and probes through it, all within
// 12 seconds of the call. The engine and the stack, with their threads, are
// gone before it returns.
base::Result<CheckResult> runCheck(const base::ContextPtr& ctx, Config config);

}  // namespace halvirvpn::tunnel
