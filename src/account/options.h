// The options of the account commands: one record for all of them, each
// command registering only its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/flags.h"

namespace halvirvpn::account {

struct AccountOptions {
  std::string profilePath;
  std::string serverURL;
  std::string username;
  std::string nodeID;
  std::string nodeIDs;
  std::string settingsPath;
  std::string tokenPath;
  std::string hostName;
  std::string hostEndpoint;
  std::string hostSubnet;
  std::string hostRegion;
  std::string hostLat;
  std::string hostLon;
  std::string hostDNS;
  std::string hostProbeURL;
  std::string hostStatePath;
  std::int64_t hostListenPort = 0;
  std::chrono::nanoseconds hostPollInterval{0};
  std::string connectSocks;
  std::string connectHttp;
  bool allowLan = false;
  bool quiet = false;
  bool allowCreate = false;
  bool disabled = false;
  bool totpStdin = false;
};

// Registers "profile" and the options of `command` on `flags`, writing each
// default into `options`. False for a word that is not an account command.
bool registerAccountOptions(std::string_view command, FlagSet& flags, AccountOptions& options);

// The options of "account connect" besides "profile" (checked by
// settleConnectOptions).
void registerConnectOptions(FlagSet& flags, AccountOptions& options);

}  // namespace halvirvpn::account
