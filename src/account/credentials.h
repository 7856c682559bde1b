// Passwords and one-time codes come from standard input, never from the
// command line.
#pragma once

#include <istream>
#include <string>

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

// The whole input as one password without its line ending.
base::Result<Password> readAccountPassword(std::istream& in);
// With `twoLines`, a password line and a TOTP line (which may be empty);
// otherwise readAccountPassword with an empty code.
base::Result<LoginCredentials> readAccountLoginCredentials(std::istream& in, bool twoLines);

}  // namespace halvirvpn::account
