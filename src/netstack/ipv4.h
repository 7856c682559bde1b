// The IPv4 layer of one stack: its NICs with their addresses and modes, the
// route table, inbound validation, reassembly and dispatch to the transport
// protocols, and outbound packets (fragmented to the link MTU when needed).
// Packets addressed to the stack itself still leave through the link: there
// is no local loop.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "netstack/link_endpoint.h"
#include "netstack/reassembly.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack {

using NicId = int;

struct Route {
  base::Ipv4Prefix destination;
  NicId nic = 0;
};

class Ipv4Layer final : public NetworkLayer {
 public:
  Ipv4Layer();
  ~Ipv4Layer() override;
  Ipv4Layer(const Ipv4Layer&) = delete;
  Ipv4Layer& operator=(const Ipv4Layer&) = delete;

  // Transports are registered once, before any NIC exists.
  void registerTransport(std::uint8_t protocol, TransportProtocol* transport) { transports_[protocol] = transport; }

  base::Status createNic(NicId id, std::shared_ptr<LinkEndpoint> endpoint);
  base::Status removeNic(NicId id);
  base::Status addAddress(NicId id, base::Ipv4Address address, int prefixLength);
  base::Status setPromiscuous(NicId id, bool on);
  base::Status setSpoofing(NicId id, bool on);
  void setRouteTable(std::vector<Route> routes);
  // Detaches every NIC; inbound packets are discarded from then on.
  void removeAllNics();

  // The address a connection to `remote` leaves from: the first address of
  // the NIC its route goes through.
  base::Result<base::Ipv4Address> sourceFor(base::Ipv4Address remote) const;

  void send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t protocol, std::span<const std::byte> header,
            std::span<const std::byte> data) override;
  std::size_t maxTransportSize() const override;

 private:
  class Nic;

  void receive(Nic& nic, std::span<const std::byte> bytes);
  void dispatch(std::uint8_t protocol, bool local, base::Ipv4Address src, base::Ipv4Address dst,
                std::span<const std::byte> payload);
  Nic* findNicLocked(NicId id) const;
  template <typename Change>
  base::Status changeNic(NicId id, Change change);

  std::array<TransportProtocol*, 256> transports_{};
  mutable std::shared_mutex mu_;  // NICs and routes
  std::map<NicId, std::unique_ptr<Nic>> nics_;
  std::vector<Route> routes_;
  Reassembler reassembler_;
  std::atomic<std::uint16_t> nextId_{1};
};

}  // namespace halvirvpn::netstack
