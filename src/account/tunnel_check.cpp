/*
 * Runs the tunnel check and wraps its encoded outcome as raw JSON, passing a failure on unchanged.
 */
#include "account/actions.h"
#include "tunnel/check.h"

namespace halvirvpn::account {

base::Result<AccountResult> runTunnelCheck(const base::ContextPtr& ctx, tunnel::Config& config) {
  auto result = tunnel::runCheck(ctx, config);
  if (!result) return result.error();
  return AccountResult{RawJson{tunnel::encodeCheckResult(*result)}};
}

}  // namespace halvirvpn::account
