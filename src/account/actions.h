// The account commands other than host-node, once their options are parsed
// and the profile is loaded.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "account/options.h"
#include "account/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tunnel/config.h"

namespace halvirvpn::account {

// A reply of the control service, printed as it came (compacted).
struct RawJson {
  std::string text;
};

// What a command prints: a value of its own, or the service's reply.
using AccountResult = std::variant<base::json::Json, RawJson>;

// `options.profilePath` is the resolved profile path; login and logout save
// the profile there.
base::Result<AccountResult> accountAction(const base::ContextPtr& ctx, std::string_view command,
                                          AccountProfile& profile, const AccountOptions& options);

base::Result<AccountResult> createAccountNode(const base::ContextPtr& ctx, const std::string& settingsPath,
                                              const std::string& tokenPath, const AccountProfile& profile);

// Enrolls this device (its profile's public key) with a node and returns
// the tunnel the control service assigned, with the profile's private key.
base::Result<tunnel::Config> enrollWithNode(const base::ContextPtr& ctx, const AccountProfile& profile,
                                            const std::string& nodeID);

// The connectivity check through an enrolled node; the one place where the
// check action meets the tunnel.
base::Result<AccountResult> runTunnelCheck(const base::ContextPtr& ctx, tunnel::Config& config);

// One path segment: letters, digits and -_.~$&+:=@ stay, every other byte
// becomes %XX.
std::string escapePathSegment(std::string_view text);

}  // namespace halvirvpn::account
