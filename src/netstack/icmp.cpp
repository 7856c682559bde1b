/*
 * Answers pings: an echo request with code 0 is returned to its sender with the same payload, and
 * anything else is ignored.
 */
#include "netstack/icmp.h"

#include <array>

#include "netstack/wire/icmp.h"

namespace halvirvpn::netstack {

void IcmpProtocol::deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> message) {
  auto icmp = wire::IcmpView::parse(message);
  if (!icmp || icmp->type() != wire::kIcmpEchoRequest || icmp->code() != 0) return;
  std::array<std::byte, wire::kIcmpHeaderSize> header;
  wire::writeIcmpHeader(header, wire::kIcmpEchoReply, 0, icmp->rest(), icmp->payload());
  // The addresses are swapped, so the reply leaves from the address that was pinged.
  network_.send(dst, src, kProtocolIcmp, header, icmp->payload());
}

}  // namespace halvirvpn::netstack
