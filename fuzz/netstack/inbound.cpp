// Feeds arbitrary packets to a promiscuous stack whose TCP and UDP forwarders
// accept everything, the way a hosted node's stack meets its clients.
//
// Input: packets, each a 2-byte big-endian length and that many bytes. To
// reach deep into TCP, a packet whose first byte is 0xff is not injected as
// such: the rest is a TCP segment (header and payload, checksum filled in
// here) to a fixed flow, wrapped in a valid IPv4 header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "netstack/stack.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"
#include "netstack/wire/ipv4.h"

namespace {

using namespace halvirvpn;
using namespace halvirvpn::netstack;

constexpr base::Ipv4Address kClient(10, 0, 0, 2);
constexpr base::Ipv4Address kServer(240, 0, 0, 1);
constexpr std::byte kTcpMarker{0xff};
constexpr std::size_t kTcpChecksumOffset = 16;

Packet tcpPacket(std::span<const std::byte> segment) {
  Packet packet(wire::kIpv4HeaderSize + segment.size());
  wire::writeIpv4Header(packet, {kClient, kServer, kProtocolTcp, 1, std::uint16_t(packet.size())});
  std::copy(segment.begin(), segment.end(), packet.begin() + wire::kIpv4HeaderSize);
  auto tcp = std::span(packet).subspan(wire::kIpv4HeaderSize);
  if (tcp.size() >= kTcpChecksumOffset + 2) {
    wire::store16(&tcp[kTcpChecksumOffset], 0);
    wire::Checksum sum;
    sum.addPseudoHeader(kClient, kServer, kProtocolTcp, std::uint16_t(tcp.size()));
    sum.add(tcp);
    wire::store16(&tcp[kTcpChecksumOffset], sum.finish());
  }
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = std::as_bytes(std::span(data, size));
  auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, 1280);
  {
    Stack stack;
    (void)stack.createNic(1, link);
    (void)stack.addAddress(1, kServer, 32);
    (void)stack.setPromiscuous(1, true);
    (void)stack.setSpoofing(1, true);
    stack.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});

    std::mutex mu;
    std::vector<std::thread> handshakes;
    std::vector<std::unique_ptr<base::StreamConnection>> streams;
    std::vector<std::unique_ptr<base::DatagramConnection>> flows;
    // The handshake waits for the client's ACK, which only this thread can
    // deliver: it completes on a thread of its own, joined after the stack
    // has closed.
    stack.setTcpForwarder(0, 4, [&](std::unique_ptr<tcp::ForwarderRequest> request) {
      std::lock_guard lock(mu);
      handshakes.emplace_back([&, request = std::move(request)] {
        if (auto conn = request->createEndpoint()) {
          std::lock_guard held(mu);
          streams.push_back(std::move(*conn));
        }
      });
    });
    stack.setUdpForwarder([&](UdpForwarderRequest& request) {
      if (auto conn = request.createEndpoint()) flows.push_back(std::move(*conn));
    });

    while (input.size() >= 2) {
      std::size_t length = std::min<std::size_t>(wire::load16(input.data()), input.size() - 2);
      auto packet = input.subspan(2, length);
      input = input.subspan(2 + length);
      if (!packet.empty() && packet[0] == kTcpMarker) {
        link->inject(tcpPacket(packet.subspan(1)));
      } else {
        link->inject(packet);
      }
      while (link->take()) {
      }
    }
    stack.close();
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu);
      finished.swap(handshakes);
    }
    for (std::thread& t : finished) t.join();
    streams.clear();
    flows.clear();
  }
  return 0;
}
