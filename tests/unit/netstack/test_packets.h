// Builds the inbound packets that the stack tests inject.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "netstack/link_endpoint.h"
#include "netstack/transport.h"
#include "netstack/wire/icmp.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/udp.h"

namespace halvirvpn::netstack::testing {

// The bytes are copied without a terminating null, so "ping" gives 4 bytes and the result does not
// depend on the lifetime of `text`.
inline std::vector<std::byte> bytesOf(std::string_view text) {
  auto p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

inline Packet ipv4Packet(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t protocol,
                         std::span<const std::byte> payload) {
  Packet packet(wire::kIpv4HeaderSize + payload.size());
  // The total length covers header and payload and is cut to 16 bits, so the payload has to leave
  // room for the header within 65535 bytes.
  wire::writeIpv4Header(packet, {src, dst, protocol, 7, std::uint16_t(packet.size())});
  std::copy(payload.begin(), payload.end(), packet.begin() + wire::kIpv4HeaderSize);
  return packet;
}

inline Packet udpPacket(base::Ipv4Endpoint src, base::Ipv4Endpoint dst, std::span<const std::byte> payload) {
  std::vector<std::byte> segment(wire::kUdpHeaderSize);
  // The payload is passed separately because `segment` holds only the header here; the length and
  // checksum must cover both.
  wire::writeUdpHeader(segment, src.address, src.port, dst.address, dst.port, payload);
  segment.insert(segment.end(), payload.begin(), payload.end());
  return ipv4Packet(src.address, dst.address, kProtocolUdp, segment);
}

inline Packet echoRequest(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> payload) {
  std::vector<std::byte> message(wire::kIcmpHeaderSize);
  // The last four header bytes of an echo request: identifier 0x1234, then sequence number 1.
  std::array<std::byte, 4> rest{std::byte(0x12), std::byte(0x34), std::byte(0), std::byte(1)};
  wire::writeIcmpHeader(message, wire::kIcmpEchoRequest, 0, rest, payload);
  message.insert(message.end(), payload.begin(), payload.end());
  return ipv4Packet(src, dst, kProtocolIcmp, message);
}

}  // namespace halvirvpn::netstack::testing
