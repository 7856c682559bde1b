// Re-creates the clients' TCP streams and UDP flows as the host's own
// connections: admission (policy and fairly shared live-flow limits), the
// dial, and the relay (relay/relay.h). The gateway device installs the two
// handlers as its stack's forwarders.
//
// Threads. The two handlers run on the stack's receive path (its caller's
// thread) and only admit and submit. The forwarder owns a worker pool whose
// tasks only dial (blocking, at most one per flow; idle workers leave after
// 2 s), and one relay, whose fixed few threads carry every live flow once
// dialled. A flow can be ended from outside, at once and with resets: when
// its client leaves the peer table, and when the node stops. stop() cancels
// the dials, joins the pool, then stops the relay, which aborts every flow
// and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "netstack/tcp/tcp.h"
#include "netstack/udp.h"
#include "nodehost/address_policy.h"
#include "nodehost/admission.h"
#include "platform/worker_pool.h"
#include "relay/relay.h"

namespace halvirvpn::nodehost {

struct ForwardingSettings {
  std::size_t tcpFlows = 256;
  std::size_t udpFlows = 256;
  std::chrono::milliseconds tcpDialTimeout = std::chrono::seconds(8);
  std::chrono::milliseconds udpDialTimeout = std::chrono::seconds(6);
  // A flow ends once neither direction has carried anything this long.
  std::chrono::milliseconds streamIdleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds datagramIdleTimeout = std::chrono::seconds(30);
  // A lookup flow (UDP to port 53) whose every query has an answer.
  std::chrono::milliseconds answeredLookupLinger = std::chrono::seconds(2);
};

// The flows alive now, by client, so that they can be ended from outside.
class LiveFlows {
 public:
  class Flow {
   public:
    virtual ~Flow() = default;
    // Ends the flow at once; safe from any thread, at any stage of the flow.
    virtual void end() = 0;
  };

  // Keeps a flow findable until it goes.
  class Registration {
   public:
    Registration() = default;
    Registration(LiveFlows* flows, std::uint64_t id) : flows_(flows), id_(id) {}
    Registration(Registration&& other) noexcept
        : flows_(std::exchange(other.flows_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    LiveFlows* flows_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Registration add(std::uint32_t client, std::weak_ptr<Flow> flow);
  // Ends every flow whose client `ends` names; returns how many.
  std::size_t endWhere(const std::function<bool(std::uint32_t client)>& ends);

 private:
  struct Entry {
    std::uint32_t client;
    std::weak_ptr<Flow> flow;
  };
  void remove(std::uint64_t id);

  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

class FlowForwarder {
 public:
  // `ctx` is the node command's context: dials derive their time-outs from it.
  static base::Result<std::unique_ptr<FlowForwarder>> create(const base::ContextPtr& ctx, NodeForwardPolicy policy,
                                                             ForwardingSettings settings);
  ~FlowForwarder();  // stops

  // Never waits: it resets a request it does not admit; the flow task
  // answers the others, with the endpoint once the outbound connection
  // exists, or with a reset.
  void handleTcp(std::unique_ptr<netstack::tcp::ForwarderRequest> request);
  // Never waits: the dial happens in the flow task.
  void handleUdp(netstack::UdpForwarderRequest& request);

  // Ends, with resets, every flow of a client not among `clients` (their
  // tunnel addresses), or every flow at all; returns how many.
  std::size_t endFlowsExcept(const std::vector<base::Ipv4Address>& clients);
  std::size_t endAllFlows();

  // Ends dials in progress and every flow, and joins every thread.
  void stop();

  std::size_t tcpFlows() const { return tcpLimit_.inUse(); }
  std::size_t udpFlows() const { return udpLimit_.inUse(); }
  // Dialling workers and relay threads.
  std::size_t threadCount() const;
  const relay::Relay& relay() const { return *relay_; }

 private:
  struct Flow;
  struct TcpFlow;
  struct UdpFlow;
  FlowForwarder(const base::ContextPtr& ctx, NodeForwardPolicy policy, ForwardingSettings settings,
                std::unique_ptr<relay::Relay> relay);
  void runTcpFlow(base::Ipv4Endpoint target, const std::shared_ptr<TcpFlow>& flow);
  void runUdpFlow(base::Ipv4Endpoint target, const std::shared_ptr<UdpFlow>& flow);

  const base::ContextPtr ctx_;  // cancelled by stop()
  const NodeForwardPolicy policy_;
  const ForwardingSettings settings_;
  AdmissionLimit tcpLimit_, udpLimit_;
  LiveFlows live_;
  platform::WorkerPool pool_;
  const std::unique_ptr<relay::Relay> relay_;
};

}  // namespace halvirvpn::nodehost
