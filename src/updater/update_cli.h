// The update commands: "update --check" and "update".
#pragma once

#include <ostream>

#include "base/context.h"

namespace halvirvpn::updater {

// Each returns the exit status and writes its own output.
//
// Threads: none of its own. Downloads, checks and extraction run on the
// caller's thread; an interrupt cancels its context (platform/process.h), and
// the update then cleans up on that same thread before it returns.
int runUpdateCheckCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err);
int runUpdateCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err);

}  // namespace halvirvpn::updater
