// Re-creates the clients' TCP streams and UDP flows as the host's own
// connections: admission (policy and live-flow limits), the dial, and the
// byte relays. The gateway device installs the two handlers as its stack's
// forwarders; flow and copy tasks run on the forwarder's worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/connection.h"
#include "base/context.h"
#include "netstack/tcp/tcp.h"
#include "netstack/udp.h"
#include "nodehost/address_policy.h"
#include "platform/worker_pool.h"

namespace halvirvpn::nodehost {

// Live flows of one protocol. A slot is taken without waiting and given back
// when its holder goes, on every path.
class AdmissionLimit {
 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limit_) limit_->inUse_.fetch_sub(1);
    }

   private:
    friend class AdmissionLimit;
    explicit Slot(AdmissionLimit* limit) : limit_(limit) {}
    AdmissionLimit* limit_;
  };

  explicit AdmissionLimit(std::size_t slots) : slots_(slots) {}
  std::optional<Slot> tryTake();
  std::size_t inUse() const { return inUse_.load(); }

 private:
  const std::size_t slots_;
  std::atomic<std::size_t> inUse_{0};
};

struct ForwardingSettings {
  std::size_t tcpFlows = 256;
  std::size_t udpFlows = 256;
  std::chrono::milliseconds tcpDialTimeout = std::chrono::seconds(8);
  std::chrono::milliseconds udpDialTimeout = std::chrono::seconds(6);
  // A direction that receives nothing this long ends.
  std::chrono::milliseconds streamIdleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds datagramIdleTimeout = std::chrono::seconds(30);
};

class FlowForwarder {
 public:
  // `ctx` is the node command's context: dials derive their time-outs from it.
  FlowForwarder(const base::ContextPtr& ctx, nodeForwardPolicy policy, ForwardingSettings settings);
  ~FlowForwarder();  // stops

  // Answers the request exactly once: a reset, or the endpoint once the
  // outbound connection exists.
  void handleTcp(std::unique_ptr<netstack::tcp::ForwarderRequest> request);
  // Runs on the stack's receive path and never waits: the dial and the relay
  // happen in the flow task.
  void handleUdp(netstack::UdpForwarderRequest& request);

  // Ends dials in progress and joins every flow and copy task. Called after
  // the stack has closed, so every client-side connection has failed.
  void stop();

  std::size_t tcpFlows() const { return tcpLimit_.inUse(); }
  std::size_t udpFlows() const { return udpLimit_.inUse(); }
  std::size_t threadCount() const { return pool_.threadCount(); }

 private:
  void runTcpFlow(base::Ipv4Endpoint target, std::unique_ptr<netstack::tcp::ForwarderRequest>& request);
  void runUdpFlow(base::Ipv4Endpoint target, base::DatagramConnection& client);

  const base::ContextPtr ctx_;  // cancelled by stop()
  const nodeForwardPolicy policy_;
  const ForwardingSettings settings_;
  AdmissionLimit tcpLimit_, udpLimit_;
  platform::WorkerPool pool_;
};

// Copies both ways until both directions have ended, then closes both. An
// end of stream is passed on as a half-close; a direction idle for
// `idleTimeout` closes its destination fully. One direction runs on the
// calling thread, the other on `pool` (refused: both are closed at once).
void relayStream(platform::WorkerPool& pool, base::StreamConnection& client, base::StreamConnection& outbound,
                 std::chrono::milliseconds idleTimeout);

// Copies datagrams both ways until either direction ends (read time-out of
// `idleTimeout`, or any error); the first to end closes the outbound
// connection, then the client side, which ends the other. Returns once both
// copies have stopped.
void relayDatagrams(platform::WorkerPool& pool, base::DatagramConnection& client, base::DatagramConnection& outbound,
                    std::chrono::milliseconds idleTimeout);

}  // namespace halvirvpn::nodehost
