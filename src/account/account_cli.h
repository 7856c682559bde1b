// The account command family: "halvirvpn account <command> [options]".
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace halvirvpn::account {

// Runs one account command; `args` are the arguments after "account".
// Returns the exit status (0 or 1).
int runAccountCLI(const base::ContextPtr& ctx, const std::vector<std::string>& args, std::istream& in,
                  std::ostream& out, std::ostream& err);

}  // namespace halvirvpn::account
