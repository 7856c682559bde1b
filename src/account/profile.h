// The local account profile: one identity (a user on one control service and
// this device's key pair), kept sealed in one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::account {

struct AccountProfile {
  std::string URL;         // "url", without trailing "/"
  std::string Username;    // "username"
  std::string Token;       // "token", empty after logout
  std::string PrivateKey;  // "private_key", the device's X25519 key
  std::string PublicKey;   // "public_key"

  AccountProfile() = default;
  AccountProfile(const AccountProfile&) = default;
  AccountProfile(AccountProfile&&) = default;
  AccountProfile& operator=(const AccountProfile&) = default;
  AccountProfile& operator=(AccountProfile&&) = default;
  ~AccountProfile();  // wipes the token and the private key

  // Calls the control service with this profile's URL and token and returns
  // the reply as JSON text, unparsed.
  base::Result<std::string> request(const base::ContextPtr& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body = std::nullopt) const;
};

// A missing file fails with an error of kind NotFound.
base::Result<AccountProfile> loadAccountProfile(const std::string& path);
base::Status saveAccountProfile(const std::string& path, const AccountProfile& profile);

}  // namespace halvirvpn::account
