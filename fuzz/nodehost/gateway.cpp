// Writes arbitrary packets through a node's gateway device, as the engine
// would hand over what clients sent, into a stack whose forwarders admit,
// dial and relay. The policy's dialers are in memory: a destination port that
// is even reaches an echo service, an odd one is refused.
//
// Input: packets, each a 2-byte big-endian length and that many bytes. A
// packet whose first byte is 0xff (TCP) or 0xfe (UDP) is not written as such:
// the rest is a transport header and payload from a fixed client to a fixed
// public host, wrapped in a valid IPv4 header with its checksum filled in, so
// inputs reach the forwarders and the relays rather than dying in validation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/address.h"
#include "netstack/transport.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ipv4.h"
#include "nodehost/gateway_device.h"
#include "support/echo_connections.h"

namespace {

using namespace halvirvpn;

constexpr base::Ipv4Address kGateway(10, 9, 0, 1);
constexpr base::Ipv4Address kClient(10, 9, 0, 2);
constexpr base::Ipv4Address kServer(240, 0, 0, 1);
constexpr std::size_t kMtu = 1280;
constexpr std::byte kTcpMarker{0xff};
constexpr std::byte kUdpMarker{0xfe};
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;

nodehost::NodeForwardPolicy fakePolicy() {
  return {
      .allowTarget = base::isPublicInternetIPv4,
      .dialTCP = [](const base::ContextPtr&,
                    base::Ipv4Endpoint target) -> base::Result<std::unique_ptr<base::StreamConnection>> {
        if (target.port % 2 != 0) return base::Error("connection refused");
        return std::unique_ptr<base::StreamConnection>(std::make_unique<testing::EchoStream>(target));
      },
      .dialUDP = [](const base::ContextPtr&,
                    base::Ipv4Endpoint target) -> base::Result<std::unique_ptr<base::DatagramConnection>> {
        if (target.port % 2 != 0) return base::Error("connection refused");
        return std::unique_ptr<base::DatagramConnection>(std::make_unique<testing::EchoDatagrams>(target));
      },
  };
}

std::vector<std::byte> wrap(std::uint8_t protocol, std::span<const std::byte> segment) {
  std::vector<std::byte> packet(netstack::wire::kIpv4HeaderSize + segment.size());
  netstack::wire::writeIpv4Header(packet, {kClient, kServer, protocol, 1, std::uint16_t(packet.size())});
  std::copy(segment.begin(), segment.end(), packet.begin() + netstack::wire::kIpv4HeaderSize);
  auto transport = std::span(packet).subspan(netstack::wire::kIpv4HeaderSize);
  const std::size_t checksumOffset = protocol == netstack::kProtocolTcp ? kTcpChecksumOffset : kUdpChecksumOffset;
  if (transport.size() >= checksumOffset + 2) {
    if (protocol == netstack::kProtocolUdp) netstack::wire::store16(&transport[4], std::uint16_t(transport.size()));
    netstack::wire::store16(&transport[checksumOffset], 0);
    netstack::wire::Checksum sum;
    sum.addPseudoHeader(kClient, kServer, protocol, std::uint16_t(transport.size()));
    sum.add(transport);
    netstack::wire::store16(&transport[checksumOffset], sum.finish());
  }
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = std::as_bytes(std::span(data, size));
  auto made = nodehost::newGatewayDevice(base::Context::background(), kGateway, kMtu, fakePolicy(),
                                         nodehost::ForwardingSettings{});
  if (!made) __builtin_trap();
  auto& device = **made;
  // The engine's reader: drains what the stack sends until the device closes.
  std::thread reader([&device] {
    std::vector<std::byte> buffer(kMtu);
    std::span<std::byte> buffers[] = {buffer};
    std::size_t length = 0;
    while (device.read(buffers, std::span(&length, 1), 0).ok()) {
    }
  });

  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(netstack::wire::load16(input.data()), input.size() - 2);
    auto packet = input.subspan(2, length);
    input = input.subspan(2 + length);
    std::vector<std::byte> bytes;
    if (!packet.empty() && packet[0] == kTcpMarker) {
      bytes = wrap(netstack::kProtocolTcp, packet.subspan(1));
    } else if (!packet.empty() && packet[0] == kUdpMarker) {
      bytes = wrap(netstack::kProtocolUdp, packet.subspan(1));
    } else {
      bytes.assign(packet.begin(), packet.end());
    }
    std::span<std::byte> buffers[] = {bytes};
    (void)device.write(buffers, 0);
  }

  (void)device.close();
  reader.join();
  return 0;
}
