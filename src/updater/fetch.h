// The updater's HTTPS exchanges: one client per update run, so the manifest,
// its signature and the archive share connections, under the 120-second
// limit and the HTTPS-only redirect rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace halvirvpn::updater {

inline constexpr std::chrono::seconds kUpdaterExchangeTimeout{120};
// Requests of one exchange after which no further redirect is followed,
// so at most nine redirects are.
inline constexpr int kMaxRequestsPerExchange = 10;

// Asked before each redirect: only https targets, and not past the limit.
base::Result<bool> followRedirect(const std::string& target, int requestsSent);

std::unique_ptr<http::Client> updaterHTTPClient();

// GET of a document read whole, at most `limit` bytes.
base::Result<std::string> fetchHTTPS(const base::ContextPtr& ctx, http::Client& client,
                                     const std::string& url, std::size_t limit);

}  // namespace halvirvpn::updater
