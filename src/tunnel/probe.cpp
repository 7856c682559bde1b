/*
 * Asks an HTTPS echo service which address a request came from and accepts only a public IPv4
 * answer. probe() makes a client for one exchange whose connections go through the given dialer;
 * probeResponse() sends the GET, limits the body and parses it. The reply is a bare address, or,
 * from one particular host, an address inside a line of text.
 */
#include "tunnel/probe.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/build_settings.h"
#include "base/text.h"
#include "http/url.h"
#include "tunnel/config.h"

namespace halvirvpn::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kTlsHandshakeTimeout = 5s;
constexpr auto kResponseHeaderTimeout = 5s;
// runCheck's own 12 seconds start before the tunnel is set up, so under it the context's deadline
// comes first.
constexpr auto kExchangeTimeout = 12s;

// A dotted quad has at most 15 characters, so this leaves room for surrounding white space; the
// second service also sends a location and gets more.
constexpr std::size_t kEchoBodyLimitBytes = 64;
constexpr std::size_t kSecondEchoBodyLimitBytes = 256;

// The second echo service answers "当前 IP：<address>  来自于：<location>".
constexpr std::string_view kSecondEchoPrefix = "当前 IP：";
// Matched byte for byte, including the two leading spaces and the full-width colon.
constexpr std::string_view kSecondEchoLocationMarker = "  来自于：";

constexpr std::string_view kNotPublicMessage = "egress check did not return a public IPv4 address";

// Takes the address text out of the second echo service's reply line.
std::optional<std::string_view> secondEchoAddress(std::string_view body) {
  if (!body.starts_with(kSecondEchoPrefix)) return std::nullopt;
  const std::string_view rest = body.substr(kSecondEchoPrefix.size());
  const auto marker = rest.find(kSecondEchoLocationMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view location = rest.substr(marker + kSecondEchoLocationMarker.size());
  // The caller has trimmed the body, so a line break still found here means more text follows the
  // one expected line.
  if (base::trimUnicodeSpace(location).empty() || location.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return base::trimUnicodeSpace(rest.substr(0, marker));
}

// Looser than the node's forwarding policy on purpose: an echo of a
// carrier-grade NAT or benchmark address still proves the tunnel works.
bool isPublicEchoAddress(base::Ipv4Address address) {
  static constexpr std::array kNonPublic = {
      base::Ipv4Prefix{base::Ipv4Address(0, 0, 0, 0), 32},    base::Ipv4Prefix{base::Ipv4Address(255, 255, 255, 255), 32},
      base::Ipv4Prefix{base::Ipv4Address(127, 0, 0, 0), 8},   base::Ipv4Prefix{base::Ipv4Address(224, 0, 0, 0), 4},
      base::Ipv4Prefix{base::Ipv4Address(169, 254, 0, 0), 16}, base::Ipv4Prefix{base::Ipv4Address(10, 0, 0, 0), 8},
      base::Ipv4Prefix{base::Ipv4Address(172, 16, 0, 0), 12}, base::Ipv4Prefix{base::Ipv4Address(192, 168, 0, 0), 16},
  };
  for (const auto& prefix : kNonPublic) {
    if (prefix.contains(address)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<http::Client> newProbeClient(http::DialHook dial) {
  http::ClientOptions options;
  options.totalTimeout = kExchangeTimeout;
  options.tlsHandshakeTimeout = kTlsHandshakeTimeout;
  options.responseHeaderTimeout = kResponseHeaderTimeout;
  options.dial = std::move(dial);
  options.reuseConnections = false;
  return std::make_unique<http::Client>(std::move(options));
}

base::Result<base::Ipv4Address> probeResponse(const base::ContextPtr& ctx, http::Client& client,
                                              std::string_view url) {
  // Repeated here because this function can also be called with a client that probe() did not
  // make.
  HALVIRVPN_TRY(validateProbeURL(url));
  auto parsed = http::Url::parse(url);
  if (!parsed.ok()) return base::makeError("invalid probe request");

  http::Request request;
  request.method = "GET";
  request.url = std::string(url);
  auto sent = client.send(ctx, request);
  if (!sent.ok()) {
    // The context tells a canceled check from one out of time. When neither holds, as when the
    // client's own handshake or header limit runs out, the general message applies.
    if (ctx->canceled()) return base::makeError("check canceled");
    if (ctx->deadlineExceeded()) return base::makeError("check timed out");
    return base::makeError("egress check request failed");
  }
  // The reply (and its connection) is released when `reply` goes out of scope.
  const std::unique_ptr<http::Reply> reply = std::move(sent).value();
  if (reply->status() != 200) return base::makeError("egress check returned an unexpected HTTP status");

  const bool secondEcho = parsed->host == base::settings::kSecondEchoHost;
  const std::size_t limit = secondEcho ? kSecondEchoBodyLimitBytes : kEchoBodyLimitBytes;
  // One byte past the limit tells a body that fits exactly from one that is too long: with a limit
  // of 64, a result of 65 bytes is refused.
  auto body = reply->readUpTo(limit + 1);
  if (!body.ok()) return base::makeError("could not read egress check response");
  if (body->size() > limit) return base::makeError("egress check response is too large");

  // `text` only points into `body`, so `body` has to stay alive until the address is parsed.
  std::string_view text = base::trimUnicodeSpace(*body);
  if (secondEcho) {
    const auto address = secondEchoAddress(text);
    if (!address) return base::makeError(std::string(kNotPublicMessage));
    text = *address;
  }
  const auto ip = base::IpAddress::parse(text);
  if (!ip || !ip->isV4 || !isPublicEchoAddress(ip->v4)) return base::makeError(std::string(kNotPublicMessage));
  return ip->v4;
}

base::Result<base::Ipv4Address> probe(const base::ContextPtr& ctx, engine::Dialer& dialer, std::string_view url) {
  HALVIRVPN_TRY(validateProbeURL(url));
  // The tunnel's dialer resolves host names itself, by DNS through the tunnel.
  auto client = newProbeClient([&dialer](const base::ContextPtr& dialCtx, const std::string& host, std::uint16_t port) {
    // The hook holds the dialer by reference, so the client must not outlive it; here the client
    // is local and goes first. "tcp4" keeps the connection to IPv4.
    return dialer.dial(dialCtx, "tcp4", host, port);
  });
  auto address = probeResponse(ctx, *client, url);
  // Done before returning, as the caller may close the tunnel under these connections next.
  client->closeIdleConnections();
  return address;
}

}  // namespace halvirvpn::tunnel
