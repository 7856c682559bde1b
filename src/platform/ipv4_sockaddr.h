// IPv4 endpoints in the form the socket calls take, on both platforms.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "base/address.h"

namespace halvirvpn::platform {

inline sockaddr_in toSockaddr(base::Ipv4Endpoint endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.port);
  sa.sin_addr.s_addr = htonl(endpoint.address.value());
  return sa;
}

inline base::Ipv4Endpoint fromSockaddr(const sockaddr_in& sa) {
  return {base::Ipv4Address(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

}  // namespace halvirvpn::platform
