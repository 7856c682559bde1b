// The seam between the IPv4 layer and the transport protocols (TCP, UDP,
// ICMP) of one stack instance.
#pragma once

#include <cstdint>
#include <span>

#include "base/address.h"

namespace halvirvpn::netstack {

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// The two ends of a flow as the stack sees them: local is where the peer
// sent to (any address in promiscuous mode), remote is the peer.
struct FlowId {
  base::Ipv4Endpoint local;
  base::Ipv4Endpoint remote;
  friend constexpr bool operator==(const FlowId&, const FlowId&) = default;
};

// What a transport protocol sees of the network layer.
class NetworkLayer {
 public:
  virtual ~NetworkLayer() = default;

  // Builds one IPv4 packet from `header` then `data` (the transport header,
  // checksum already filled, and its payload) and sends it on the route to
  // `dst`. Never blocks; a full outbound queue drops the packet.
  virtual void send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t protocol,
                    std::span<const std::byte> header, std::span<const std::byte> data) = 0;
  // Largest transport segment (header included) that fits the link MTU.
  virtual std::size_t maxTransportSize() const = 0;
};

// What the network layer sees of a transport protocol.
class TransportProtocol {
 public:
  virtual ~TransportProtocol() = default;

  // One inbound packet that passed IPv4 validation and reassembly; `segment`
  // is the transport header and payload, valid only during the call. Runs on
  // the thread that injected the packet.
  virtual void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment) = 0;
  // Ends every endpoint; blocked reads and writes fail. Called once by the stack's close.
  virtual void close() = 0;
};

}  // namespace halvirvpn::netstack
