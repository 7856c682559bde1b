// The top-level words of the program and their dispatch.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace halvirvpn::cmd {

// Runs one command; `args` exclude the program name. Account commands read
// credentials from standard input. Returns the exit status. A null context
// means a background one.
int runCLIContext(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  base::ContextPtr ctx = nullptr);

}  // namespace halvirvpn::cmd
