#include "platform/host_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>

#include "platform/windows/system_error.h"

namespace halvirvpn::platform {

base::Result<std::vector<base::Ipv4Address>> hostIpv4Addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                           GAA_FLAG_SKIP_FRIENDLY_NAME;
  // Room for a typical host at first; the call says how much more it needs,
  // and an adapter that appears in between only costs another round.
  ULONG bytes = 16 * 1024;
  std::vector<IP_ADAPTER_ADDRESSES> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize((bytes + sizeof(IP_ADAPTER_ADDRESSES) - 1) / sizeof(IP_ADAPTER_ADDRESSES));
    bytes = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
    result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, buffer.data(), &bytes);
  }
  std::vector<base::Ipv4Address> addresses;
  // No adapter with an IPv4 address at all.
  if (result == ERROR_NO_DATA) return addresses;
  if (result != ERROR_SUCCESS) return windows::systemError("list network adapters", result);

  for (const IP_ADAPTER_ADDRESSES* adapter = buffer.data(); adapter != nullptr; adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      addresses.emplace_back(::ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
  }
  // One address may sit on several adapters.
  std::ranges::sort(addresses);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace halvirvpn::platform
