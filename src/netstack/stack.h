// One userspace IPv4 stack instance with TCP, UDP and ICMP echo. Instances
// share nothing; every operation is safe to call from any thread.
//
// Threads. The stack runs inbound packets on the caller's thread: whoever
// injects a packet into a NIC's link endpoint carries it through IPv4 to the
// transport and, for TCP, through the connection's state machine, before the
// call returns; packets injected inside an InboundBatch may leave work (an
// ACK for all their data) to the batch's end, still on that thread. The TCP
// and UDP forwarders' handlers run there too, for a new
// SYN or a new flow's first datagram, so they must not block (tcp/forwarder.h).
// Blocking stream and datagram calls wait on their callers' threads. TCP owns
// the one thread the stack starts: a timer thread per instance (tcp/timers.h)
// that fires connection timers (retransmission, delayed ACK, TIME-WAIT).
// close() detaches the NICs first, so no new packet comes in; TCP then aborts
// every connection (blocked calls fail, synchronized peers get a RST), stops
// and joins its timer thread and refuses new SYNs; UDP and ICMP end their
// endpoints last.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/icmp.h"
#include "netstack/ipv4.h"
#include "netstack/link_endpoint.h"
#include "netstack/tcp/tcp.h"
#include "netstack/udp.h"

namespace halvirvpn::netstack {

class Stack {
 public:
  Stack();
  ~Stack();  // closes
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  base::Status setTcpSack(bool on);

  base::Status createNic(NicId id, std::shared_ptr<LinkEndpoint> endpoint);
  // Packets injected into the NIC's endpoint afterwards are discarded.
  base::Status removeNic(NicId id);
  base::Status addAddress(NicId id, base::Ipv4Address address, int prefixLength);
  // Accept packets to any destination address.
  base::Status setPromiscuous(NicId id, bool on);
  // Send from any source address.
  base::Status setSpoofing(NicId id, bool on);
  void setRouteTable(std::vector<Route> routes);

  // The default handler for TCP segments that match no endpoint: a new SYN
  // goes to `handler` (receiveWindow: the most a receive window grows to;
  // 0: the 1 MiB default).
  void setTcpForwarder(std::size_t receiveWindow, std::size_t maxInFlight, tcp::ForwarderHandler handler);
  // The default handler for UDP datagrams that match no endpoint.
  void setUdpForwarder(UdpForwarderHandler handler);

  // A TCP connection from the routed NIC's address to `remote`.
  base::Result<std::unique_ptr<base::StreamConnection>> dialTcp(const base::ContextPtr& ctx, base::Ipv4Endpoint remote);
  // A UDP flow from the routed NIC's address to `remote`.
  base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(base::Ipv4Endpoint remote);

  // TCP and UDP endpoints still registered (TIME-WAIT included).
  std::size_t endpointCount() const { return tcp_.endpointCount() + udp_.endpointCount(); }

  // Every endpoint ends and blocked calls fail; NICs are detached. Later
  // operations fail. Safe to call more than once.
  void close();

 private:
  base::Status checkOpen() const;

  std::atomic<bool> closed_{false};
  Ipv4Layer ipv4_;
  IcmpProtocol icmp_{ipv4_};
  UdpProtocol udp_{ipv4_};
  tcp::TcpProtocol tcp_{ipv4_, tcp::TcpOptions{}};
};

}  // namespace halvirvpn::netstack
