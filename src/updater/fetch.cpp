/*
 * Sets up the updater's HTTP client and reads small documents whole through it. updaterHTTPClient
 * installs followRedirect as the client's redirect hook, and fetchHTTPS turns a status outside 200
 * to 299 or an oversized body into an error.
 */
#include "updater/fetch.h"

#include "http/url.h"

namespace halvirvpn::updater {

base::Result<bool> followRedirect(const std::string& target, int requestsSent) {
  const auto url = http::Url::parse(target);
  if (!url || url->scheme != "https") return base::makeError("refusing redirect to a non-HTTPS URL");
  // With nine requests sent a redirect may still lead to the tenth; with ten sent it is refused.
  if (requestsSent >= kMaxRequestsPerExchange) return base::makeError("too many redirects");
  return true;
}

std::unique_ptr<http::Client> updaterHTTPClient() {
  http::ClientOptions options;
  options.totalTimeout = kUpdaterExchangeTimeout;
  options.redirect = followRedirect;
  options.reuseConnections = true;
  return std::make_unique<http::Client>(std::move(options));
}

base::Result<std::string> fetchHTTPS(const base::ContextPtr& ctx, http::Client& client,
                                     const std::string& url, std::size_t limit) {
  http::Request request;
  request.url = url;
  auto reply = client.send(ctx, request);
  if (!reply) return reply.error();
  if ((*reply)->status() < 200 || (*reply)->status() > 299) {
    return base::errorf("server returned HTTP {}", (*reply)->status());
  }
  // One byte beyond the limit is requested to expose an oversized body: with a limit of 1000, a
  // body of 1000 bytes passes, while 1001 bytes read means an error, not a truncated document.
  auto body = (*reply)->readUpTo(limit + 1);
  if (!body) return body.error();
  if (body->size() > limit) return base::makeError("response exceeds size limit");
  return std::move(*body);
}

}  // namespace halvirvpn::updater
