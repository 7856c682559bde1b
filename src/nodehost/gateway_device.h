// The hosted node's packet device: the WireGuard engine hands it the clients'
// decrypted IPv4 packets, and a promiscuous userspace stack behind it
// terminates every TCP stream and UDP flow and hands them to the flow
// forwarders, which re-create them as the host's own connections.
//
// Threads. The device starts none of its own and takes no lock: the
// endpoint's outbound queue and its once-guard carry all synchronisation.
// Around it run:
// - the engine's reader (Read), which takes every packet the stack has
//   queued at once, and its receive threads (Write). An injected
//   packet is processed on the writing thread, so the stack's inbound path and
//   both flow handlers (a new TCP stream's SYN, a new UDP flow's first
//   datagram) run there; the handlers only admit and submit, never wait.
// - the stack's TCP timer thread, which the stack owns and joins when it
//   closes.
// - the flow forwarder's (owned by the device through its FlowForwarder):
//   a worker pool whose small-stack threads only dial, at most one per flow
//   being dialled (idle ones exit after 2 s), and one relay with a fixed
//   three threads (its socket watcher and two workers, relay/relay.h) that
//   carries every live flow in both directions; a waiting flow holds no
//   thread. The relay owns each flow's two connections and, through its end
//   callback, the flow's admission slot. The poll thread may end flows
//   (endFlowsExcept, endAllFlows): it only cancels their dials and asks the
//   relay to end them, which aborts both connections on a relay worker.
// Shutdown (Close): the closed flag and the endpoint's closed queue wake
// Read, and packets sent from then on are dropped; NIC 1 is removed,
// so no packet reaches the stack any more; the stack closes, which joins its
// timer thread and makes every client-side connection fail; the forwarder then
// cancels dials still in progress, joins its pool, and stops the relay, which
// aborts every flow left and joins its threads. No thread started for the
// device outlives Close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "engine/packet_device.h"
#include "netstack/stack.h"
#include "nodehost/address_policy.h"
#include "nodehost/flow_forwarding.h"

namespace halvirvpn::nodehost {

class GatewayDevice final : public engine::PacketDevice {
 public:
  static constexpr std::size_t kQueuePackets = 1024;
  // The most packets one Read returns: the engine's socket batch.
  static constexpr std::size_t kReadBatch = 64;
  static constexpr std::size_t kEventCapacity = 4;

  ~GatewayDevice() override;  // closes

  base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) override;
  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) override;
  base::Result<int> mtu() override { return int(mtu_); }
  base::Result<std::string> name() override { return std::string("halvirvpn-gateway"); }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  base::Status close() override;
  std::size_t batchSize() override { return kReadBatch; }
  std::size_t pendingPackets() override { return ep_->pending(); }

  // Live flows per protocol and worker threads, for tests and measurements.
  const FlowForwarder& forwarder() const { return *forwarder_; }

  // End, with resets, the flows of every client not among `clients`, or
  // every flow, and wait at most `drain` until the resets have left the
  // device: the peer table is about to drop those clients.
  void endFlowsExcept(const std::vector<base::Ipv4Address>& clients, std::chrono::milliseconds drain);
  void endAllFlows(std::chrono::milliseconds drain);

 private:
  friend base::Result<std::shared_ptr<GatewayDevice>> newGatewayDevice(const base::ContextPtr&, base::Ipv4Address,
                                                                       std::size_t, NodeForwardPolicy,
                                                                       const ForwardingSettings&);
  GatewayDevice(std::size_t mtu, std::unique_ptr<FlowForwarder> forwarder);
  // Until the engine has taken every packet the stack sent and handed them
  // to its socket, or `atMost`.
  void awaitDrained(std::chrono::milliseconds atMost);

  // The forwarder is declared before the stack, whose handlers use it, so
  // it goes after the stack.
  std::unique_ptr<FlowForwarder> forwarder_;
  std::shared_ptr<netstack::LinkEndpoint> ep_;
  netstack::Stack stack_;
  base::BoundedQueue<engine::DeviceEvent> events_{kEventCapacity};
  // Reads that found the queue empty. The engine reads on while packets
  // wait and sends what it gathered before it reads again, so such a read
  // means that everything it took before has gone to its socket.
  std::atomic<std::uint64_t> readsOnEmpty_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeOnce_{false};
  const std::size_t mtu_;
};

// Builds the stack (the gateway's /32, promiscuous, spoofing, default route,
// TCP and UDP forwarders bound to `policy`) and the device over it. The
// device posts one Up event. `ctx` bounds the forwarders' dials.
base::Result<std::shared_ptr<engine::PacketDevice>> newGatewayDevice(const base::ContextPtr& ctx,
                                                                     base::Ipv4Address gateway, std::size_t mtu,
                                                                     NodeForwardPolicy policy);
// The same with other limits and time-outs (tests).
base::Result<std::shared_ptr<GatewayDevice>> newGatewayDevice(const base::ContextPtr& ctx, base::Ipv4Address gateway,
                                                              std::size_t mtu, NodeForwardPolicy policy,
                                                              const ForwardingSettings& settings);

}  // namespace halvirvpn::nodehost
