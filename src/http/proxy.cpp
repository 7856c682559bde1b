/*
 * Chooses between a proxy and a direct connection for one URL. proxyFor() rules out loopback hosts
 * first, then picks the variable for the scheme, and only when that names a proxy walks the
 * comma-separated exclusions, where the first match means direct. Variables are read through the
 * lookup passed in, and nothing is kept between calls.
 */
#include "http/proxy.h"

#include "base/address.h"
#include "base/ascii.h"
#include "platform/process.h"

namespace halvirvpn::http {
namespace {

// An empty upper-case variable counts as unset, so the lower-case one still gets its turn.
std::optional<std::string> firstSet(const EnvLookup& env, const std::string& upper, const std::string& lower) {
  if (auto value = env(upper); value && !value->empty()) return value;
  if (auto value = env(lower); value && !value->empty()) return value;
  return std::nullopt;
}

bool isLoopbackHost(const std::string& host) {
  if (base::toLowerAscii(host) == "localhost") return true;
  auto ip = base::IpAddress::parse(host);
  return ip && ip->isLoopback();
}

// Splits "host:port" (or "[v6]:port", or a bare IPv6 address) of a NO_PROXY entry.
std::pair<std::string_view, std::optional<std::uint16_t>> splitEntryPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt};
    auto rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? base::parsePort(rest.substr(1)) : std::nullopt};
  }
  auto colon = entry.rfind(':');
  // More than one colon means a bare IPv6 address: "::1" stays whole instead of losing ":1" as a
  // port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, std::nullopt};
  auto port = base::parsePort(entry.substr(colon + 1));
  if (!port) return {entry, std::nullopt};
  return {entry.substr(0, colon), port};
}

bool excludedBy(std::string_view entry, const std::string& host, std::uint16_t port) {
  if (entry == "*") return true;
  auto [pattern, entryPort] = splitEntryPort(entry);
  if (entryPort && *entryPort != port) return false;

  auto hostIp = base::IpAddress::parse(host);
  if (pattern.find('/') != std::string_view::npos) {
    auto prefix = base::Ipv4Prefix::parse(pattern);
    // A malformed prefix excludes nothing, and neither does a host that is a name, since names are
    // not resolved here.
    return prefix && hostIp && hostIp->isV4 && prefix->contains(hostIp->v4);
  }
  if (auto ip = base::IpAddress::parse(pattern)) {
    return hostIp == ip;
  }
  // Addresses must not reach the suffix test below, where ".1" would match 10.0.0.1.
  if (hostIp) return false;
  std::string name = base::toLowerAscii(pattern);
  if (name.starts_with("*.")) name.erase(0, 1);
  bool subdomainsOnly = name.starts_with('.');
  std::string lowerHost = base::toLowerAscii(host);
  // The leading dot keeps matches on label boundaries: "example.com" becomes ".example.com", which
  // fits a.example.com but not badexample.com.
  std::string suffix = subdomainsOnly ? name : "." + name;
  if (!subdomainsOnly && lowerHost == name) return true;
  return lowerHost.size() > suffix.size() && lowerHost.ends_with(suffix);
}

}  // namespace

std::uint16_t effectivePort(const Url& url) { return url.port.value_or(url.scheme == "https" ? 443 : 80); }

std::optional<std::string> processEnv(const std::string& name) { return platform::environmentVariable(name); }

std::optional<std::string> proxyFor(const Url& target, const EnvLookup& env) {
  if (isLoopbackHost(target.host)) return std::nullopt;
  std::optional<std::string> proxy;
  if (target.scheme == "https") {
    proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return std::nullopt;

  if (auto noProxy = firstSet(env, "NO_PROXY", "no_proxy")) {
    // With the scheme's default filled in, "example.com:443" also excludes an https URL that names
    // no port.
    std::uint16_t port = effectivePort(target);
    std::string_view list = *noProxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto entry = base::trimAsciiSpace(list.substr(0, comma));
      if (!entry.empty() && excludedBy(entry, target.host, port)) return std::nullopt;
      // The last entry has no comma; npos + 1 would wrap to 0 and repeat the same list forever.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  if (proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
  return proxy;
}

}  // namespace halvirvpn::http
