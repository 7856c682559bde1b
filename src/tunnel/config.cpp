/*
 * Converts the tunnel record between JSON and Config and decides whether its values can be used.
 * One table of members drives both directions, so the names cannot drift apart. Decoding checks
 * only JSON types; validateConfig then judges the values, fills in defaults and passes the URL to
 * validateProbeURL, which splits it by hand.
 */
#include "tunnel/config.h"

#include <algorithm>
#include <cstdint>

#include "base/address.h"
#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"

namespace halvirvpn::tunnel {
namespace {

// A row reaches its string through a pointer to member, so the same row serves reading and
// writing; omitEmpty matters only to encodeConfig.
struct Member {
  const char* key;
  std::string Config::*field;
  bool omitEmpty;
};

// Row order is the order of members in the encoded text. A Config field without a row here would
// be neither read nor written.
constexpr Member kMembers[] = {
    {"private_key", &Config::PrivateKey, false},
    {"local_ipv4", &Config::LocalIPv4, false},
    {"server_public_key", &Config::ServerPublicKey, false},
    {"endpoint", &Config::Endpoint, false},
    {"dns_ipv4", &Config::DNSIPv4, true},
    {"probe_url", &Config::ProbeURL, true},
    {"preshared_key", &Config::PresharedKey, true},
};

constexpr base::Ipv4Prefix kMulticast{base::Ipv4Address(224, 0, 0, 0), 4};

bool usableIPv4Address(base::Ipv4Address address) {
  return address != base::Ipv4Address() && !kMulticast.contains(address);
}

// Takes the decoded key by value and wipes it, so validation keeps only the yes or no.
bool keyDecodes(base::Result<Key> key) {
  if (!key) return false;
  base::secureZero(*key);
  return true;
}

// Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without the
// cast.
bool isAsciiControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Characters of a registered name: unreserved, sub-delims and percent signs.
bool validRegName(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
  });
}

}  // namespace

Config::~Config() {
  base::secureZero(PrivateKey);
  base::secureZero(PresharedKey);
}

bool usableIPv4(std::string_view text) {
  // The parser also takes IPv6 text, hence the isV4 test.
  auto ip = base::IpAddress::parse(text);
  return ip && ip->isV4 && usableIPv4Address(ip->v4);
}

base::Result<Config> decodeConfig(std::string_view json) {
  const base::Error invalid("invalid tunnel configuration");
  auto parsed = base::json::parse(json);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return invalid;
  Config config;
  // A JSON null is an empty Config, not an error; validateConfig then refuses it for its missing
  // private key.
  if (parsed->is_null()) return config;
  for (const Member& m : kMembers) {
    auto it = parsed->find(m.key);
    if (it == parsed->end() || it->is_null()) continue;
    // A member of the wrong type, such as a number for "endpoint", fails the whole record instead
    // of counting as missing.
    if (!it->is_string()) return invalid;
    config.*m.field = it->get<std::string>();
  }
  if (auto it = parsed->find("private_key"); it != parsed->end() && it->is_string()) {
    base::secureZero(it->get_ref<std::string&>());
  }
  return config;
}

std::string encodeConfig(const Config& config) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  for (const Member& m : kMembers) {
    if (m.omitEmpty && (config.*m.field).empty()) continue;
    out[m.key] = config.*m.field;
  }
  std::string text = base::json::encode(out);
  base::secureZero(out["private_key"].get_ref<std::string&>());
  // The member is absent when the key was empty, and [] would then add a null that cannot be read
  // as a string. The returned text still holds the keys and is the caller's to wipe.
  if (out.contains("preshared_key")) base::secureZero(out["preshared_key"].get_ref<std::string&>());
  return text;
}

base::Status validateConfig(Config& config) {
  if (!keyDecodes(decodeWireGuardKey(config.PrivateKey))) {
    return base::makeError("private_key must be a WireGuard base64 key");
  }
  if (!keyDecodes(decodeWireGuardKey(config.ServerPublicKey))) {
    return base::makeError("server_public_key must be a WireGuard base64 key");
  }
  if (!config.PresharedKey.empty() && !keyDecodes(decodePresharedKey(config.PresharedKey))) {
    return base::makeError("preshared_key must be a canonical WireGuard base64 preshared key");
  }
  if (!usableIPv4(config.LocalIPv4)) return base::makeError("local_ipv4 must be a usable IPv4 address");
  auto endpoint = base::Ipv4Endpoint::parse(config.Endpoint);
  if (!endpoint || !usableIPv4Address(endpoint->address) || endpoint->port == 0) {
    return base::makeError("endpoint must be an IPv4 address and UDP port");
  }
  // Defaults go in before the check, so they must pass the same rule as given values. They stay in
  // `config` even if a later rule fails.
  if (config.DNSIPv4.empty()) config.DNSIPv4 = kDefaultTunnelDns;
  if (!usableIPv4(config.DNSIPv4)) return base::makeError("dns_ipv4 must be a usable IPv4 address");
  if (config.ProbeURL.empty()) config.ProbeURL = base::settings::kDefaultProbeUrl;
  return validateProbeURL(config.ProbeURL);
}

// Splits the URL into its generic components itself: the port must be judged
// on its text, since 0 and values above 65535 have their own message.
base::Status validateProbeURL(std::string_view text) {
  const base::Error notHttps("probe_url must be an HTTPS URL without userinfo or fragment");
  if (std::any_of(text.begin(), text.end(), isAsciiControl) || text.find(' ') != std::string_view::npos) {
    return notHttps;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !base::equalsIgnoringAsciiCase(text.substr(0, colon), "https")) return notHttps;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return notHttps;
  rest.remove_prefix(2);
  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = rest.substr(authorityEnd);
  // Only a fragment with text in it is refused: "/ip#a" fails, a bare trailing "#" does not.
  if (const auto hash = tail.find('#'); hash != std::string_view::npos && hash + 1 < tail.size()) return notHttps;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return notHttps;

  std::string_view host;
  std::string_view afterHost;
  const bool bracketed = authority.front() == '[';
  if (bracketed) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return notHttps;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
  } else {
    // An IPv6 address without brackets is cut at its first colon: "2001:db8::1" leaves "db8::1" as
    // the port, which the digit test below refuses.
    const auto portColon = std::min(authority.find(':'), authority.size());
    host = authority.substr(0, portColon);
    afterHost = authority.substr(portColon);
  }
  if (!afterHost.empty() && afterHost.front() != ':') return notHttps;
  const std::string_view port = afterHost.empty() ? afterHost : afterHost.substr(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return notHttps;
  if (!bracketed && !validRegName(host)) return notHttps;

  if (host.empty()) return base::makeError("probe_url must have a host");
  const auto ip = base::IpAddress::parse(host);
  // Brackets must hold an address. "[::1]" parses and goes on to the IPv4 message below.
  if (bracketed && !ip) return notHttps;
  if (ip && !ip->isV4) return base::makeError("probe_url must use an IPv4 address or hostname");
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    // Digits too large for 32 bits fail to parse and get the same message as 0 and 65536.
    const auto value = base::parseDecimal<std::uint32_t>(port);
    if (!value || *value < 1 || *value > 65535) {
      return base::makeError("probe_url has an invalid port");
    }
  }
  return base::Status::success();
}

}  // namespace halvirvpn::tunnel
