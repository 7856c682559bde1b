// Calls to the control service's account API, with the rules every call
// shares: the URL policy, the bearer token, the time and size limits, no
// redirects, and a small set of fixed failure messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "account/profile.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::account {

inline constexpr std::chrono::seconds kAccountRequestTimeout{12};
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Sends `body` (JSON text, sent compacted) with the bearer `token` to the
// base URL plus `path` and returns the reply as one valid JSON text ("{}" for
// an empty 204 reply).
base::Result<std::string> accountRequest(const base::ContextPtr& ctx, std::string_view baseURL, std::string_view token,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string> body);

// Not empty, no white space at either end, no CR, LF or tab anywhere.
bool validAccountSessionToken(std::string_view token);

// Fails with "sign in with account login first" unless the profile holds a
// URL, a user name and a valid token.
base::Status requireAccountSession(const AccountProfile& profile);

// The text member `key` of a reply object (missing or null reads as empty);
// another kind of reply fails with "invalid control service response".
base::Result<std::string> replyTextMember(std::string_view reply, const char* key);

// The text without its trailing "/" characters.
std::string_view trimTrailingSlashes(std::string_view url);

}  // namespace halvirvpn::account
