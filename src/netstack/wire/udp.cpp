/*
 * Validates received UDP datagrams and writes headers for outgoing ones. Both directions sum the
 * pseudo-header first, which ties a datagram to its two addresses: one delivered with a different
 * address pair normally fails to verify.
 */
#include "netstack/wire/udp.h"

#include "netstack/transport.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace halvirvpn::netstack::wire {

std::optional<UdpView> UdpView::parse(base::Ipv4Address src, base::Ipv4Address dst,
                                      std::span<const std::byte> segment) {
  if (segment.size() < kUdpHeaderSize) return std::nullopt;
  std::size_t length = load16(&segment[4]);
  // After this the length field, not the segment's size, decides where the datagram ends; bytes
  // beyond it are neither summed nor shown as payload.
  if (length < kUdpHeaderSize || length > segment.size()) return std::nullopt;
  auto datagram = segment.first(length);
  if (load16(&segment[6]) != 0) {
    Checksum sum;
    sum.addPseudoHeader(src, dst, kProtocolUdp, std::uint16_t(length));
    sum.add(datagram);
    if (!sum.verifies()) return std::nullopt;
  }
  return UdpView(datagram);
}

std::uint16_t UdpView::sourcePort() const { return load16(&datagram_[0]); }
std::uint16_t UdpView::destinationPort() const { return load16(&datagram_[2]); }

void writeUdpHeader(std::span<std::byte> out, base::Ipv4Address src, std::uint16_t srcPort, base::Ipv4Address dst,
                    std::uint16_t dstPort, std::span<const std::byte> payload) {
  // Holds only for payloads of up to 65527 bytes, 65535 less the header.
  auto length = std::uint16_t(kUdpHeaderSize + payload.size());
  std::byte* p = out.data();
  store16(p, srcPort);
  store16(p + 2, dstPort);
  store16(p + 4, length);
  store16(p + 6, 0);
  Checksum sum;
  sum.addPseudoHeader(src, dst, kProtocolUdp, length);
  sum.add(out.first(kUdpHeaderSize));
  sum.add(payload);
  std::uint16_t value = sum.finish();
  // In ones' complement 0xffff is also zero, so the receiver's sum still verifies after the swap.
  store16(p + 6, value == 0 ? 0xffff : value);  // zero would mean "no checksum"
}

}  // namespace halvirvpn::netstack::wire
