// The account command family: "halvirvpn account <command> [options]".
//
// Threads: a command runs on the caller's thread; the program's entry holds
// the interrupt guard (platform/process.h) whose watcher cancels the
// command's context. The check, connect and host-node commands bring up the
// tunnel, the local proxy and the node, whose threads are described in
// tunnel/check.h, account/connect.h and nodehost/service.h; each has joined
// them before the command returns.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "account/options.h"
#include "account/profile.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::account {

// The host-node command. Node hosting builds on the account client, so the
// program's entry hands it in rather than this library depending on it.
using HostNodeCommand = std::function<base::Status(const base::ContextPtr& ctx, std::ostream& out,
                                                   const AccountProfile& profile, const AccountOptions& options)>;

// Runs one account command; `args` are the arguments after "account".
// Returns the exit status (0 or 1).
int runAccountCLI(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, const HostNodeCommand& hostNode);

}  // namespace halvirvpn::account
