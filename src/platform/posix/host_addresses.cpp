#include "platform/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "platform/posix/system_error.h"

namespace halvirvpn::platform {

base::Result<std::vector<base::Ipv4Address>> hostIpv4Addresses() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return posix::systemError("list network interfaces");
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(first, &::freeifaddrs);

  std::vector<base::Ipv4Address> addresses;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address of its own (a tunnel, say) has none here.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    addresses.emplace_back(ntohl(address->sin_addr.s_addr));
  }
  // One address may sit on several interfaces.
  std::ranges::sort(addresses);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace halvirvpn::platform
