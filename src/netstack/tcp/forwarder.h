// The TCP forwarder: SYNs that match no endpoint become ForwarderRequests,
// handed to the handler on a small pool of worker threads that the forwarder
// owns. A flow stays pending until its request is answered (repeated SYNs are
// ignored meanwhile), and at most maxInFlight requests live at once; requests
// waiting for a worker count among them, so the in-flight limit bounds the
// pool's queue. close() refuses new SYNs and joins the workers once their
// handlers return (closing the stack ends every handshake they may wait on).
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
#include "platform/worker_pool.h"

namespace halvirvpn::netstack::tcp {

// A handler is expected to answer or hand its request on, not to run the
// flow on the forwarder's worker: kForwarderWorkers handlers run at once.
inline constexpr std::size_t kForwarderWorkers = 4;
inline constexpr std::size_t kHandlerStackBytes = 256 * 1024;
inline constexpr auto kIdleWorkerLifetime = std::chrono::seconds(10);
// Our SYN-ACK goes out at 0, 1 and 3 s (the RTO doubles from 1 s): a client
// whose ACK was lost gets two more chances to send it, and one whose SYN-ACK
// was lost retransmits its SYN, which brings another at once. One that never
// answers holds its in-flight slot for 4 s.
inline constexpr auto kForwardedHandshakeLimit = std::chrono::seconds(4);
// One remote address may hold at most this share of the in-flight slots.
inline constexpr std::size_t kInFlightShareDivisor = 4;

class Forwarder {
 public:
  Forwarder();
  void configure(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler);
  // Offers a SYN that matched no endpoint; false when no forwarder is set.
  bool offer(const std::shared_ptr<TcpProtocol::Impl>& protocol, const FlowId& id, const SegmentHeader& syn);
  // The request for `id` was answered: later SYNs go to the endpoint table.
  void answered(const FlowId& id);
  // The request for `id` went away.
  void released(const FlowId& id);
  // No more requests; waits for every handler to return.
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
  platform::WorkerPool workers_;
};

}  // namespace halvirvpn::netstack::tcp
