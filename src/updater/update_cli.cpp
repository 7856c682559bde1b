#include "updater/update_cli.h"

namespace halvirvpn::updater {

// Placeholder until the updater lands.
int runUpdateCheckCLI(const base::ContextPtr&, std::ostream&, std::ostream& err) {
  err << "halvirvpn: update is not available in this build\n";
  return 1;
}

int runUpdateCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err) {
  return runUpdateCheckCLI(ctx, out, err);
}

}  // namespace halvirvpn::updater
