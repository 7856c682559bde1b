// Passwords and one-time codes come from standard input, never from the
// command line. Input is read with plain reads into one fixed buffer that is
// wiped afterwards, and each secret is copied once into its own home.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::account {

inline constexpr std::size_t kMaxPasswordInputBytes = 1024;
inline constexpr std::size_t kMaxLoginInputBytes = 1033;

// Both wipe their secrets when they go away.
struct Password {
  std::string text;
  ~Password();
};
struct LoginCredentials {
  std::string password;
  std::string totp;  // empty or six ASCII digits
  ~LoginCredentials();
};

// The whole of standard input as one password without its line ending.
// An interrupt (cancelling `ctx`) ends the wait for input at once.
base::Result<Password> readAccountPassword(const base::ContextPtr& ctx);
// With `twoLines`, a password line and a TOTP line (which may be empty);
// otherwise readAccountPassword with an empty code.
base::Result<LoginCredentials> readAccountLoginCredentials(const base::ContextPtr& ctx, bool twoLines);

}  // namespace halvirvpn::account
