/*
 * Turns the parsed options into settings or the first error, without opening a socket. Both proxy
 * addresses pass the same parser, are compared with each other, and only then are held against the
 * loopback rule.
 */
#include "account/connect_options.h"

#include <fmt/format.h>

#include "base/text.h"

namespace halvirvpn::account {
namespace {

// Where a listener can be: not a multicast group or the broadcast address,
// and a port of its own (0 would let the system pick one nobody knows).
base::Result<base::Ipv4Endpoint> listeningAddress(std::string_view option, const std::string& text) {
  const auto endpoint = base::Ipv4Endpoint::parse(base::trimUnicodeSpace(text));
  const bool usable = endpoint && endpoint->port != 0 && endpoint->address != base::Ipv4Address(0xffffffff) &&
                      !base::Ipv4Prefix::parse("224.0.0.0/4")->contains(endpoint->address);
  if (!usable) return base::errorf("--{} must be a valid IPv4:port to listen on", option);
  return *endpoint;
}

base::Status loopbackUnlessAllowed(std::string_view option, base::Ipv4Endpoint endpoint, bool allowLan) {
  if (allowLan || base::Ipv4Prefix::parse("127.0.0.0/8")->contains(endpoint.address)) return base::Status::success();
  return base::errorf("--{} {} would let other computers use the proxy, which has no authentication; "
                      "pass --allow-lan to allow it",
                      option, endpoint.toString());
}

}  // namespace

base::Result<ConnectSettings> settleConnectOptions(const AccountOptions& o) {
  ConnectSettings settings;
  settings.nodeID = o.nodeID;
  settings.quiet = o.quiet;
  if (settings.nodeID.empty()) return base::makeError("connect requires --node");
  auto socks = listeningAddress("socks", o.connectSocks);
  if (!socks) return socks.error();
  settings.socks = *socks;
  // An empty option leaves http unset, and no HTTP proxy is served.
  if (!o.connectHttp.empty()) {
    auto http = listeningAddress("http", o.connectHttp);
    if (!http) return http.error();
    const bool shared = http->port == socks->port &&
                        (http->address == socks->address || http->address == base::Ipv4Address() ||
                         socks->address == base::Ipv4Address());
    if (shared) return base::makeError("--http and --socks cannot listen on the same address and port");
    settings.http = *http;
  }
  HALVIRVPN_TRY(loopbackUnlessAllowed("socks", settings.socks, o.allowLan));
  if (settings.http) HALVIRVPN_TRY(loopbackUnlessAllowed("http", *settings.http, o.allowLan));
  return settings;
}

}  // namespace halvirvpn::account
