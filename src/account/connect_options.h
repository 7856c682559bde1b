// What "account connect" serves, settled from its options: the node to
// enroll with and the local proxy addresses.
#pragma once

#include <optional>
#include <string>

#include "account/options.h"
#include "base/address.h"
#include "base/error.h"

namespace halvirvpn::account {

struct ConnectSettings {
  std::string nodeID;
  base::Ipv4Endpoint socks;
  std::optional<base::Ipv4Endpoint> http;
  bool quiet = false;
  friend bool operator==(const ConnectSettings&, const ConnectSettings&) = default;
};

// The first failing rule wins: the node, then each address, then addresses
// other than loopback, which need --allow-lan as the proxy asks no password.
base::Result<ConnectSettings> settleConnectOptions(const AccountOptions& options);

}  // namespace halvirvpn::account
