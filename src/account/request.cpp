/*
 * Carries one call to the control service from argument checks to a validated JSON reply, and
 * offers the small token, session and reply helpers that go with it. A call passes the session
 * check, the base URL policy, request assembly and the send, and its reply is then checked for
 * status, size and syntax. Buffers holding the body or the token are wiped once they have served.
 * Failures come back as short fixed messages, with the HTTP status as the one variable detail.
 */
#include "account/request.h"

#include <algorithm>

#include "base/address.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "base/text.h"
#include "http/client.h"
#include "http/url.h"

namespace halvirvpn::account {
namespace {

constexpr std::string_view kLoginPath = "/v1/login";
constexpr int kHttpNoContent = 204;

base::Status checkBaseURL(std::string_view baseURL) {
  auto url = http::Url::parse(baseURL);
  if (!url || url->host.empty() || url->userInfo || url->query || url->fragment) {
    return base::makeError("invalid control service URL");
  }
  if (url->scheme == "https") return base::Status::success();
  if (url->scheme == "http" && url->hostIsIpLiteral) {
    auto ip = base::IpAddress::parse(url->host);
    if (ip && ip->isLoopback()) return base::Status::success();
  }
  return base::makeError("control service requires HTTPS outside loopback testing");
}

// Reads and checks the reply of a call that reached the service.
base::Result<std::string> readReply(http::Reply& reply) {
  if (reply.status() < 200 || reply.status() > 299) {
    return base::errorf("control service returned HTTP {}", reply.status());
  }
  // Asking for one byte above the limit tells a reply of exactly the limit, which is accepted,
  // from a longer one.
  auto body = reply.readUpTo(kMaxReplyBytes + 1);
  if (!body || body->size() > kMaxReplyBytes) return base::makeError("could not read control service response");
  // Only 204 may be empty. An empty 200 goes on to the parser and fails there, as empty text is
  // not JSON.
  if (body->empty() && reply.status() == kHttpNoContent) return std::string("{}");
  // Replies carry session and node tokens: checked in wiping memory.
  if (!base::json::parseSecret(*body)) return base::makeError("invalid control service response");
  return std::move(*body);
}

}  // namespace

std::string_view trimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

base::Result<std::string> replyTextMember(std::string_view reply, const char* key) {
  const base::Error invalid("invalid control service response");
  auto parsed = base::json::parseSecret(reply);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return invalid;
  std::string value;
  if (parsed->is_object()) {
    auto it = parsed->find(key);
    if (it != parsed->end() && !it->is_null()) {
      if (!it->is_string()) return invalid;
      value.assign(it->get_ref<const base::SecretString&>());
    }
  }
  return value;
}

// The token ends up in a header line, which a CR or LF would break. A space in the middle is
// accepted.
bool validAccountSessionToken(std::string_view token) {
  return !token.empty() && !base::startsOrEndsWithUnicodeWhiteSpace(token) && token.find_first_of("\r\n\t") == std::string_view::npos;
}

base::Status requireAccountSession(const AccountProfile& profile) {
  if (profile.URL.empty() || profile.Username.empty() || !validAccountSessionToken(profile.Token)) {
    return base::makeError("sign in with account login first");
  }
  return base::Status::success();
}

base::Result<std::string> accountRequest(const base::ContextPtr& ctx, std::string_view baseURL, std::string_view token,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string> body) {
  // Login is the one path that may run without a valid session token; with an empty token no
  // authorization header is added below.
  if (path != kLoginPath && !validAccountSessionToken(token)) {
    return base::makeError("sign in with account login first");
  }
  HALVIRVPN_TRY(checkBaseURL(baseURL));

  http::Request request;
  request.method = std::string(method);
  request.url = std::string(trimTrailingSlashes(baseURL)) + std::string(path);
  if (body) {
    auto compact = base::json::compact(*body);
    // Wiped before the result is tested, so a body that is not valid JSON is cleared too.
    base::wipeString(*body);
    if (!compact) return base::makeError("invalid request data");
    request.body = std::move(*compact);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) request.headers.push_back(http::bearerAuthorization(token));
  if (!http::Url::parse(request.url)) {
    http::wipeSecrets(request);
    return base::makeError("invalid control request");
  }

  http::Client client(http::ClientOptions{.totalTimeout = kAccountRequestTimeout});
  auto reply = client.send(ctx, request);
  // The wipe comes before the outcome is examined, so it covers failed sends as well.
  http::wipeSecrets(request);
  if (!reply) return base::makeError("control service request failed");
  auto result = readReply(**reply);
  reply->reset();
  client.closeIdleConnections();
  return result;
}

}  // namespace halvirvpn::account
