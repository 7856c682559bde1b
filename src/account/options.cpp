/*
 * Ties each account command word to the flags it accepts, with every flag bound to a field of one
 * shared options record. The word is looked up in a fixed list first, then the common "profile"
 * flag is added, then a chain of comparisons adds the flags particular to that command.
 * Registration stores raw pointers into the record, so the record must stay in place until parsing
 * is over. A flag's default is whatever its field holds when it is registered, which is why some
 * fields are assigned just before.
 */
#include "account/options.h"

#include <algorithm>
#include <array>

#include "base/build_settings.h"

namespace halvirvpn::account {
namespace {

// A word needs an entry here even if it has a branch below, because the lookup comes first. Words
// without a branch, such as "logout" or "nodes", accept "profile" alone. Keep the array size equal
// to the number of words: a larger size would add empty entries, and an empty command would then
// match.
constexpr std::array<std::string_view, 12> kCommands{"login",  "logout",  "session",     "nodes",       "traffic",
                                                     "users",  "check",   "connect",     "create-user", "permissions",
                                                     "create-node", "host-node"};

constexpr std::string_view kDefaultHostSubnet = "10.244.0.0/24";
constexpr std::string_view kDefaultHostDns = "1.1.1.1";
constexpr std::int64_t kDefaultListenPort = 51820;
constexpr std::chrono::seconds kDefaultPollInterval{10};
constexpr std::string_view kDefaultSocks = "127.0.0.1:1080";
constexpr const char* kNodeHelp = "authorized node ID";

}  // namespace

bool registerAccountOptions(std::string_view command, FlagSet& flags, AccountOptions& o) {
  // Returning before anything is registered leaves both the flag set and the record untouched for
  // an unknown word.
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
  flags.addText("profile", &o.profilePath, "local account profile");
  if (command == "login") {
    flags.addText("url", &o.serverURL, "control service HTTPS URL");
    flags.addText("username", &o.username, "username");
    flags.addSwitch("totp-stdin", &o.totpStdin, "read password and TOTP code from two stdin lines");
  } else if (command == "check") {
    flags.addText("node", &o.nodeID, kNodeHelp);
  } else if (command == "connect") {
    registerConnectOptions(flags, o);
  } else if (command == "create-user") {
    flags.addText("username", &o.username, "username");
    flags.addSwitch("allow-create", &o.allowCreate, "allow creating nodes");
  } else if (command == "permissions") {
    flags.addText("username", &o.username, "username");
    flags.addSwitch("allow-create", &o.allowCreate, "allow creating nodes");
    flags.addText("nodes", &o.nodeIDs, "complete comma-separated list of granted node IDs");
    flags.addSwitch("disabled", &o.disabled, "disable account");
  } else if (command == "create-node") {
    flags.addText("settings", &o.settingsPath, "node settings JSON");
    flags.addText("token-file", &o.tokenPath, "new path for the node credential");
  } else if (command == "host-node") {
    // These assignments must precede the registrations below. Done afterwards, the listing would
    // show the old value as default, for example 0 instead of 51820 for the port. They also
    // overwrite whatever the caller had stored in these fields.
    o.hostSubnet = kDefaultHostSubnet;
    o.hostDNS = kDefaultHostDns;
    o.hostProbeURL = base::settings::kDefaultProbeUrl;
    o.hostListenPort = kDefaultListenPort;
    o.hostPollInterval = kDefaultPollInterval;
    flags.addText("node-id", &o.nodeID, "unique node ID to register or resume");
    flags.addText("name", &o.hostName, "display name for this computer node");
    flags.addText("endpoint", &o.hostEndpoint, "public or reachable IPv4:port endpoint");
    flags.addInteger("listen-port", &o.hostListenPort, "local UDP listen port");
    flags.addText("subnet", &o.hostSubnet, "tunnel IPv4 /24 subnet");
    flags.addText("region", &o.hostRegion, "optional geographic region label");
    // Coordinates stay text, so in a fresh record an omitted one is empty and can be told apart
    // from "0".
    flags.addText("lat", &o.hostLat, "optional latitude (-90..90)");
    flags.addText("lon", &o.hostLon, "optional longitude (-180..180)");
    flags.addText("dns", &o.hostDNS, "tunnel DNS IPv4");
    flags.addText("probe-url", &o.hostProbeURL, "HTTPS egress probe URL");
    flags.addText("state", &o.hostStatePath, "encrypted local state file for this hosted node");
    flags.addDuration("poll-interval", &o.hostPollInterval, "control-plane sync interval");
  }
  return true;
}

void registerConnectOptions(FlagSet& flags, AccountOptions& o) {
  o.connectSocks = kDefaultSocks;
  flags.addText("node", &o.nodeID, kNodeHelp);
  flags.addText("socks", &o.connectSocks, "SOCKS5 proxy listening IPv4:port");
  flags.addText("http", &o.connectHttp, "also serve an HTTP proxy on this IPv4:port");
  flags.addSwitch("allow-lan", &o.allowLan, "allow listening addresses other than loopback (the proxy has no authentication)");
  flags.addSwitch("quiet", &o.quiet, "print only errors");
}

}  // namespace halvirvpn::account
