/*
 * Makes one authenticated call to the control service and reduces it to an HTTP status and a
 * result. The URL is checked before the token is put into a request, and the copies of the token
 * and the reply text made here are wiped once used. Each call has its own client, so no connection
 * is shared between calls.
 */
#include "nodehost/agent_api.h"

#include "account/request.h"
#include "base/address.h"
#include "base/ascii.h"
#include "base/codec.h"
#include "http/client.h"
#include "http/url.h"

namespace halvirvpn::nodehost {
namespace {

base::Status checkControlURL(std::string_view text) {
  auto url = http::Url::parse(text);
  // The request path is appended to this text as it stands, so a non-empty query or fragment would
  // swallow it.
  if (!url || url->host.empty() || url->userInfo || (url->query && !url->query->empty()) ||
      (url->fragment && !url->fragment->empty())) {
    return base::makeError("invalid control service URL");
  }
  if (url->scheme == "https") return base::Status::success();
  if (url->scheme == "http") {
    if (base::equalsIgnoringAsciiCase(url->host, "localhost")) return base::Status::success();
    auto ip = base::IpAddress::parse(url->host);
    if (url->hostIsIpLiteral && ip && ip->isLoopback()) return base::Status::success();
  }
  return base::makeError("control service requires HTTPS");
}

}  // namespace

AgentOutcome agentAPIRequest(const base::ContextPtr& ctx, std::string_view controlURL, std::string_view agentToken,
                             std::string_view method, std::string_view path,
                             const std::optional<base::json::Json>& body, const AgentReplyReader& readReply) {
  if (auto valid = checkControlURL(controlURL); !valid) return {0, valid};

  http::Request request;
  request.method = std::string(method);
  request.url = std::string(account::trimTrailingSlashes(controlURL)) + std::string(path);
  request.headers.push_back(http::bearerAuthorization(agentToken));
  if (body) {
    request.body = base::json::encode(*body);
    request.headers.push_back({"Content-Type", "application/json"});
  }

  http::Client client(http::ClientOptions{.totalTimeout = kAgentRequestTimeout});
  auto sent = client.send(ctx, request);
  // Comes before the check of `sent`, so that a failed send is wiped too.
  http::wipeSecrets(request);
  if (!sent) return {0, sent.error()};
  http::Reply& reply = **sent;
  const int status = reply.status();

  AgentOutcome outcome{status, base::Status::success()};
  if (status < 200 || status > 299) {
    outcome.result = base::errorf("control service returned HTTP {}", status);
  } else if (readReply) {
    // The extra byte tells a reply of exactly the limit, which is accepted, from a longer one that
    // was cut.
    auto text = reply.readUpTo(kMaxAgentReplyBytes + 1);
    if (!text || text->size() > kMaxAgentReplyBytes) {
      outcome.result = base::makeError("invalid agent response");
    } else {
      // Replies carry the clients' preshared key: read in wiping memory.
      auto parsed = base::json::parseSecret(text->empty() ? std::string_view("{}") : std::string_view(*text));
      // Failure here leaves a 2xx status beside an error, so callers must look at the result and
      // not at the status alone. An empty body has been read as {}.
      if (!parsed || !readReply(*parsed)) outcome.result = base::makeError("invalid agent JSON");
    }
    // Also reached when the text was too long or did not parse.
    if (text) base::secureZero(*text);
  }
  // `reply` refers into `sent` and must not be used after this.
  sent->reset();
  client.closeIdleConnections();
  return outcome;
}

}  // namespace halvirvpn::nodehost
