// "account connect": enrolls with a node as "account check" does, keeps the
// tunnel up and serves the local proxy through it until the context is
// cancelled (Ctrl+C, SIGTERM) or the tunnel is lost.
//
// Threads: the command watches the tunnel on the caller's thread, once a
// second; the tunnel's threads are described in tunnel/client_tunnel.h and
// the proxy's in localproxy/server.h. On every way out the proxy stops first,
// then the tunnel closes; both have joined their threads before it returns.
#pragma once

#include <ostream>

#include "account/options.h"
#include "account/profile.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::account {

// Events go to `events`, one line each (only errors with --quiet; errors
// themselves travel up as the result).
base::Status runConnect(const base::ContextPtr& ctx, std::ostream& events, const AccountProfile& profile,
                        const AccountOptions& options);

}  // namespace halvirvpn::account
