// "halvirvpn account host-node": check the options, resume the node from its
// sealed state file or register a new one, and serve it until interrupted.
#pragma once

#include <ostream>

#include "account/options.h"
#include "account/profile.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::nodehost {

// Prints nothing itself: the node's events go to `out`; an error is the
// command's error line. Success means the node was stopped by ctx.
base::Status runAccountHostNode(const base::ContextPtr& ctx, std::ostream& out, const account::AccountProfile& profile,
                                const account::AccountOptions& options);

}  // namespace halvirvpn::nodehost
