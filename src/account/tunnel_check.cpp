#include "account/actions.h"

namespace halvirvpn::account {

base::Result<AccountResult> runTunnelCheck(const base::ContextPtr&, tunnel::Config& config) {
  HALVIRVPN_TRY(tunnel::validateConfig(config));
  return base::makeError("could not create userspace tunnel");
}

}  // namespace halvirvpn::account
