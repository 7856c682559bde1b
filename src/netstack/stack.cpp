/*
 * Joins ICMP, UDP and TCP to one IPv4 layer and passes configuration and dial calls on to them. A
 * dial asks the route table for its source address, then hands that and the remote endpoint to the
 * transport.
 */
#include "netstack/stack.h"

namespace halvirvpn::netstack {

Stack::Stack() {
  // The inbound path reads the transport table without a lock, so it must be filled before a NIC
  // can deliver.
  ipv4_.registerTransport(kProtocolIcmp, &icmp_);
  ipv4_.registerTransport(kProtocolUdp, &udp_);
  ipv4_.registerTransport(kProtocolTcp, &tcp_);
}

// Members are destroyed in reverse order, transports before ipv4_, so NICs must be detached here
// or a packet could reach a destroyed transport.
Stack::~Stack() { close(); }

base::Status Stack::checkOpen() const {
  if (closed_.load()) return base::makeError("stack closed");
  return base::Status::success();
}

base::Status Stack::setTcpSack(bool on) {
  HALVIRVPN_TRY(checkOpen());
  tcp_.setSack(on);
  return base::Status::success();
}

base::Status Stack::createNic(NicId id, std::shared_ptr<LinkEndpoint> endpoint) {
  HALVIRVPN_TRY(checkOpen());
  return ipv4_.createNic(id, std::move(endpoint));
}

// Needs no open check: close() has removed the NICs, so the layer reports an unknown ID.
base::Status Stack::removeNic(NicId id) { return ipv4_.removeNic(id); }

base::Status Stack::addAddress(NicId id, base::Ipv4Address address, int prefixLength) {
  HALVIRVPN_TRY(checkOpen());
  return ipv4_.addAddress(id, address, prefixLength);
}

base::Status Stack::setPromiscuous(NicId id, bool on) {
  HALVIRVPN_TRY(checkOpen());
  return ipv4_.setPromiscuous(id, on);
}

base::Status Stack::setSpoofing(NicId id, bool on) {
  HALVIRVPN_TRY(checkOpen());
  return ipv4_.setSpoofing(id, on);
}

void Stack::setRouteTable(std::vector<Route> routes) { ipv4_.setRouteTable(std::move(routes)); }

void Stack::setTcpForwarder(std::size_t receiveWindow, std::size_t maxInFlight, tcp::ForwarderHandler handler) {
  tcp_.setForwarder(receiveWindow, maxInFlight, std::move(handler));
}

void Stack::setUdpForwarder(UdpForwarderHandler handler) { udp_.setForwarder(std::move(handler)); }

base::Result<std::unique_ptr<base::StreamConnection>> Stack::dialTcp(const base::ContextPtr& ctx,
                                                                      base::Ipv4Endpoint remote) {
  HALVIRVPN_TRY(checkOpen());
  auto local = ipv4_.sourceFor(remote.address);
  if (!local) return local.error();
  return tcp_.connect(ctx, *local, remote);
}

base::Result<std::unique_ptr<base::DatagramConnection>> Stack::dialUdp(base::Ipv4Endpoint remote) {
  HALVIRVPN_TRY(checkOpen());
  auto local = ipv4_.sourceFor(remote.address);
  if (!local) return local.error();
  return udp_.connect({*local, 0}, remote);
}

void Stack::close() {
  // Just one caller runs the shutdown; a second one returns at once, perhaps before the first has
  // finished.
  if (closed_.exchange(true)) return;
  // Inbound first, so nothing new reaches the transports while they end.
  ipv4_.removeAllNics();
  tcp_.close();
  udp_.close();
  icmp_.close();
}

}  // namespace halvirvpn::netstack
