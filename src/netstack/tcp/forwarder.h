// The TCP forwarder: SYNs that match no endpoint become ForwarderRequests,
// handed to the handler inline, on the thread that delivers the SYN (the
// stack's receive path), as UDP's forwarder does; the forwarder runs no
// thread. A handler must not block: it answers at once or hands the request
// on (ForwarderRequest::createEndpoint waits for the handshake, which only
// the receive path can complete). The handler runs outside the forwarder's
// lock, so it may answer or drop its request where it is called. A flow stays
// pending until its request is answered (repeated SYNs are ignored
// meanwhile), and at most maxInFlight requests live at once. close() refuses
// new SYNs; requests still held are answered or dropped by their holders.
//
// Clients that send SYNs and never answer our SYN-ACK must not keep the
// table full for others: a forwarded handshake gives up after
// kForwardedHandshakeLimit instead of the SYN retry schedule (about two
// minutes); one remote address holds at most a quarter of the table (at
// least one slot); and an address that holds k attempts gets another only
// while more than k slots are free, so an address with none in flight finds
// room however many others flood. Behind a WireGuard endpoint the source
// address names the client, as a peer may only send from its allowed
// addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "netstack/tcp/demux.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/tcp.h"

namespace halvirvpn::netstack::tcp {

// Our SYN-ACK goes out at 0, 1 and 3 s (the RTO doubles from 1 s): a client
// whose ACK was lost gets two more chances to send it, and one whose SYN-ACK
// was lost retransmits its SYN, which brings another at once. One that never
// answers holds its in-flight slot for 4 s.
inline constexpr auto kForwardedHandshakeLimit = std::chrono::seconds(4);
// One remote address may hold at most this share of the in-flight slots.
inline constexpr std::size_t kInFlightShareDivisor = 4;

class Forwarder {
 public:
  void configure(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler);
  // Offers a SYN that matched no endpoint; false when no forwarder is set.
  bool offer(const std::shared_ptr<TcpProtocol::Impl>& protocol, const FlowId& id, const SegmentHeader& syn);
  // The request for `id` was answered: later SYNs go to the endpoint table.
  void answered(const FlowId& id);
  // The request for `id` went away.
  void released(const FlowId& id);
  // No more requests.
  void close();

 private:
  std::mutex mu_;
  ForwarderHandler handler_;
  std::size_t receiveWindow_ = 0;
  std::size_t maxInFlight_ = 0;
  std::size_t maxPerSource_ = 0;
  std::size_t inFlight_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> inFlightBySource_;  // by remote address
  std::unordered_set<FlowId, FlowHash> pending_;
  bool closed_ = false;
};

}  // namespace halvirvpn::netstack::tcp
