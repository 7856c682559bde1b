/*
 * Moves packets between link endpoints and the transport protocols. Inbound packets are parsed,
 * filtered by address and NIC mode, reassembled if fragmented and given to the transport of their
 * protocol; outbound ones take the first matching route, pass a source check and are queued whole
 * or in fragments. One shared mutex guards NICs, addresses, modes and routes, and is released
 * before a packet is handed on or an endpoint is attached or detached.
 */
#include "netstack/ipv4.h"

#include <algorithm>

#include "netstack/wire/ipv4.h"

namespace halvirvpn::netstack {
namespace {

constexpr std::size_t kMtuWithoutLink = 576;  // what any IPv4 host accepts

bool isMulticastOrBroadcast(base::Ipv4Address a) {
  return (a.value() >> 28) == 0xe || a.value() == 0xffffffff;
}

}  // namespace

// Carries the packets of one link into the layer. The endpoint holds a raw pointer to it, so it
// must stay alive until detach() has returned.
class Ipv4Layer::Nic final : public InboundDispatcher {
 public:
  Nic(Ipv4Layer& layer, NicId id, std::shared_ptr<LinkEndpoint> endpoint)
      : layer_(layer), id_(id), endpoint_(std::move(endpoint)) {}

  void deliverInbound(std::span<const std::byte> packet) override { layer_.receive(*this, packet); }

  NicId id() const { return id_; }
  const std::shared_ptr<LinkEndpoint>& endpoint() const { return endpoint_; }
  bool accepts(base::Ipv4Address dst) const { return promiscuous || owns(dst); }
  bool owns(base::Ipv4Address a) const { return std::find(addresses.begin(), addresses.end(), a) != addresses.end(); }

  // Guarded by the layer's mutex.
  std::vector<base::Ipv4Address> addresses;
  bool promiscuous = false;
  bool spoofing = false;

 private:
  Ipv4Layer& layer_;
  const NicId id_;
  const std::shared_ptr<LinkEndpoint> endpoint_;
};

Ipv4Layer::Ipv4Layer() = default;
Ipv4Layer::~Ipv4Layer() { removeAllNics(); }

base::Status Ipv4Layer::createNic(NicId id, std::shared_ptr<LinkEndpoint> endpoint) {
  if (!endpoint) return base::makeError("no link endpoint");
  Nic* nic;
  {
    std::unique_lock lock(mu_);
    if (nics_.count(id)) return base::errorf("duplicate NIC ID {}", id);
    nic = nics_.emplace(id, std::make_unique<Nic>(*this, id, std::move(endpoint))).first->second.get();
  }
  // Attached after mu_ is released: attach() waits for inbound packets in progress, and those take
  // mu_ in receive(), so holding it here could deadlock.
  nic->endpoint()->attach(nic);
  return base::Status::success();
}

base::Status Ipv4Layer::removeNic(NicId id) {
  std::unique_ptr<Nic> nic;
  {
    std::unique_lock lock(mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return base::errorf("unknown NIC ID {}", id);
    nic = std::move(it->second);
    nics_.erase(it);
    // Routes go with their NIC, so a later NIC that reuses the ID does not inherit them.
    std::erase_if(routes_, [id](const Route& r) { return r.nic == id; });
  }
  // Outside the lock: waits for packets that are still being processed.
  nic->endpoint()->detach();
  return base::Status::success();
}

void Ipv4Layer::removeAllNics() {
  std::vector<NicId> ids;
  {
    // The IDs are copied first because removeNic() takes mu_ exclusively and erases from this map.
    std::shared_lock lock(mu_);
    for (auto& [id, nic] : nics_) ids.push_back(id);
  }
  for (NicId id : ids) (void)removeNic(id);
}

Ipv4Layer::Nic* Ipv4Layer::findNicLocked(NicId id) const {
  auto it = nics_.find(id);
  return it == nics_.end() ? nullptr : it->second.get();
}

// Runs the change under the exclusive lock, so it must not call anything that takes mu_ again.
template <typename Change>
base::Status Ipv4Layer::changeNic(NicId id, Change change) {
  std::unique_lock lock(mu_);
  Nic* nic = findNicLocked(id);
  if (!nic) return base::errorf("unknown NIC ID {}", id);
  return change(*nic);
}

base::Status Ipv4Layer::addAddress(NicId id, base::Ipv4Address address, int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) return base::errorf("invalid prefix length {}", prefixLength);
  return changeNic(id, [&](Nic& nic) -> base::Status {
    if (nic.owns(address)) return base::errorf("duplicate address {}", address.toString());
    nic.addresses.push_back(address);
    return base::Status::success();
  });
}

base::Status Ipv4Layer::setPromiscuous(NicId id, bool on) {
  return changeNic(id, [&](Nic& nic) {
    nic.promiscuous = on;
    return base::Status::success();
  });
}

base::Status Ipv4Layer::setSpoofing(NicId id, bool on) {
  return changeNic(id, [&](Nic& nic) {
    nic.spoofing = on;
    return base::Status::success();
  });
}

void Ipv4Layer::setRouteTable(std::vector<Route> routes) {
  // Longest prefix first, so the first match is the best one.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.destination.length > b.destination.length; });
  // The sort is already done, so packets wait only for the move.
  std::unique_lock lock(mu_);
  routes_ = std::move(routes);
}

void Ipv4Layer::receive(Nic& nic, std::span<const std::byte> bytes) {
  auto packet = wire::Ipv4View::parse(bytes);
  if (!packet) return;
  base::Ipv4Address src = packet->source(), dst = packet->destination();
  // Such sources cannot be answered (RFC 1122 3.2.1.3); we serve no multicast or broadcast.
  if (isMulticastOrBroadcast(src) || isMulticastOrBroadcast(dst)) return;
  bool local;
  {
    // Only the verdict leaves the lock: a transport may answer from within dispatch(), and send()
    // takes mu_ again.
    std::shared_lock lock(mu_);
    if (!nic.accepts(dst)) return;
    local = nic.owns(dst);
  }
  if (!packet->isFragment()) {
    dispatch(packet->protocol(), local, src, dst, packet->payload());
    return;
  }
  if (auto whole = reassembler_.add(*packet)) dispatch(packet->protocol(), local, src, dst, *whole);
}

void Ipv4Layer::dispatch(std::uint8_t protocol, bool local, base::Ipv4Address src, base::Ipv4Address dst,
                         std::span<const std::byte> payload) {
  // ICMP is answered only for the stack's own addresses, never for addresses it merely accepts.
  if (protocol == kProtocolIcmp && !local) return;
  // The table has a slot for each 8-bit protocol number; a null one drops the packet.
  if (TransportProtocol* transport = transports_[protocol]) transport->deliver(src, dst, payload);
}

base::Result<base::Ipv4Address> Ipv4Layer::sourceFor(base::Ipv4Address remote) const {
  std::shared_lock lock(mu_);
  for (const Route& route : routes_) {
    if (!route.destination.contains(remote)) continue;
    Nic* nic = findNicLocked(route.nic);
    // A route whose NIC has no address is passed over for the next match.
    if (nic && !nic->addresses.empty()) return nic->addresses.front();
  }
  return base::makeError("no route to host");
}

void Ipv4Layer::send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t protocol,
                     std::span<const std::byte> header, std::span<const std::byte> data) {
  std::shared_ptr<LinkEndpoint> endpoint;
  {
    std::shared_lock lock(mu_);
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.destination.contains(dst); });
    if (route == routes_.end()) return;
    Nic* nic = findNicLocked(route->nic);
    // Without spoofing, a source address the NIC does not own drops the packet, and the caller is
    // not told.
    if (!nic || !(nic->spoofing || nic->owns(src))) return;
    // This copy keeps the endpoint alive once the lock is released, even if the NIC is removed
    // meanwhile.
    endpoint = nic->endpoint();
  }
  std::size_t payloadSize = header.size() + data.size();
  if (payloadSize > wire::kIpv4MaxPacketSize - wire::kIpv4HeaderSize) return;
  // The ID is taken once per datagram, so all its fragments share the value by which the receiver
  // joins them.
  wire::Ipv4Fields fields{src, dst, protocol, nextId_.fetch_add(1, std::memory_order_relaxed)};
  // The floor keeps a tiny link MTU from making the subtraction below wrap, or perFragment 0, with
  // which the loop would never advance.
  std::size_t mtu = std::max(endpoint->mtu(), wire::kIpv4MinimumMtu);

  if (wire::kIpv4HeaderSize + payloadSize <= mtu) {
    Packet packet = endpoint->newPacket(wire::kIpv4HeaderSize + payloadSize);
    fields.totalLength = std::uint16_t(packet.size());
    wire::writeIpv4Header(packet, fields);
    auto out = std::copy(header.begin(), header.end(), packet.begin() + wire::kIpv4HeaderSize);
    std::copy(data.begin(), data.end(), out);
    endpoint->enqueue(std::move(packet));
    return;
  }
  // Fragments carry a multiple of 8 bytes each, except the last.
  Packet payload(header.begin(), header.end());
  payload.insert(payload.end(), data.begin(), data.end());
  // With an MTU of 1400 and a 20-byte header, 1380 rounds down to 1376. A 3000-byte payload then
  // leaves as 1376, 1376 and 248 bytes at offsets 0, 1376 and 2752, and only the last clears
  // moreFragments.
  std::size_t perFragment = (mtu - wire::kIpv4HeaderSize) & ~std::size_t(7);
  for (std::size_t offset = 0; offset < payloadSize; offset += perFragment) {
    std::size_t size = std::min(perFragment, payloadSize - offset);
    Packet packet = endpoint->newPacket(wire::kIpv4HeaderSize + size);
    fields.totalLength = std::uint16_t(packet.size());
    fields.fragmentOffset = offset;
    fields.moreFragments = offset + size < payloadSize;
    wire::writeIpv4Header(packet, fields);
    std::copy_n(payload.begin() + std::ptrdiff_t(offset), size, packet.begin() + wire::kIpv4HeaderSize);
    endpoint->enqueue(std::move(packet));
  }
}

// Uses the smallest MTU among the NICs, so the result suits whichever one a route picks; 0 means
// none seen yet. Without a NIC and with a 20-byte header, the answer is 576 - 20 = 556.
std::size_t Ipv4Layer::maxTransportSize() const {
  std::size_t mtu = 0;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, nic] : nics_) mtu = mtu == 0 ? nic->endpoint()->mtu() : std::min(mtu, nic->endpoint()->mtu());
  }
  if (mtu == 0) mtu = kMtuWithoutLink;
  return std::max(mtu, wire::kIpv4MinimumMtu) - wire::kIpv4HeaderSize;
}

}  // namespace halvirvpn::netstack
