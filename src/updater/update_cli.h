// The update commands: "update --check" and "update".
#pragma once

#include <ostream>

#include "base/context.h"

namespace halvirvpn::updater {

// Each returns the exit status and writes its own output.
int runUpdateCheckCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err);
int runUpdateCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err);

}  // namespace halvirvpn::updater
