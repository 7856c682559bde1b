#include "nodehost/flow_forwarding.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace halvirvpn::nodehost {
namespace {

using base::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kStreamBufferBytes = 32768;
constexpr std::size_t kDatagramBufferBytes = 4096;
// Copy buffers live on the heap; a task's own frames are small.
constexpr std::size_t kWorkerStackBytes = 64 * 1024;
constexpr auto kIdleWorkerLifetime = 10s;

// The end of a task that another thread waits for.
class Completion {
 public:
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Held by a submitted task's captures: its release reports the task's end,
// whether the task ran or the pool refused it.
struct FinishOnRelease {
  explicit FinishOnRelease(Completion& completion) : completion(completion) {}
  ~FinishOnRelease() { completion.finish(); }
  Completion& completion;
};

void copyStream(base::StreamConnection& destination, base::StreamConnection& source,
                std::chrono::milliseconds idleTimeout) {
  std::vector<std::byte> buffer(kStreamBufferBytes);
  for (;;) {
    source.setReadDeadline(Clock::now() + idleTimeout);
    const auto n = source.read(buffer);
    if (!n.ok()) break;
    if (*n == 0) {
      // The peer on the other side sees the end of the stream; the other
      // direction goes on.
      if (!destination.closeWrite().ok()) destination.close();
      return;
    }
    destination.setWriteDeadline(Clock::now() + idleTimeout);
    if (!destination.write(std::span(buffer).first(*n)).ok()) break;
  }
  destination.close();
}

void copyDatagrams(base::DatagramConnection& destination, base::DatagramConnection& source,
                   std::chrono::milliseconds idleTimeout) {
  std::vector<std::byte> buffer(kDatagramBufferBytes);
  for (;;) {
    source.setReadDeadline(Clock::now() + idleTimeout);
    const auto n = source.read(buffer);
    if (!n.ok()) return;
    if (*n == 0) continue;
    destination.setWriteDeadline(Clock::now() + idleTimeout);
    if (!destination.write(std::span(buffer).first(*n)).ok()) return;
  }
}

base::IpAddress ipAddress(base::Ipv4Address address) { return base::IpAddress{true, address, {}}; }

// What a flow task owns. The slot is declared first so that it is given back
// last, after the connections have gone.
struct TcpFlow {
  AdmissionLimit::Slot slot;
  std::unique_ptr<netstack::tcp::ForwarderRequest> request;
};
struct UdpFlow {
  AdmissionLimit::Slot slot;
  std::unique_ptr<base::DatagramConnection> client;
};

}  // namespace

std::optional<AdmissionLimit::Slot> AdmissionLimit::tryTake() {
  std::size_t used = inUse_.load();
  do {
    if (used >= slots_) return std::nullopt;
  } while (!inUse_.compare_exchange_weak(used, used + 1));
  return Slot(this);
}

void relayStream(platform::WorkerPool& pool, base::StreamConnection& client, base::StreamConnection& outbound,
                 std::chrono::milliseconds idleTimeout) {
  Completion toClient;
  const bool started = pool.trySubmit(
      [release = std::make_shared<FinishOnRelease>(toClient), &client, &outbound, idleTimeout] {
        copyStream(client, outbound, idleTimeout);
      });
  if (started) copyStream(outbound, client, idleTimeout);
  toClient.wait();
  client.close();
  outbound.close();
}

void relayDatagrams(platform::WorkerPool& pool, base::DatagramConnection& client, base::DatagramConnection& outbound,
                    std::chrono::milliseconds idleTimeout) {
  // Whichever direction ends first ends the flow; closing makes the other's
  // read fail at once.
  auto endFlow = [&] {
    outbound.close();
    client.close();
  };
  Completion toClient;
  const bool started = pool.trySubmit(
      [release = std::make_shared<FinishOnRelease>(toClient), &client, &outbound, &endFlow, idleTimeout] {
        copyDatagrams(client, outbound, idleTimeout);
        endFlow();
      });
  if (started) copyDatagrams(outbound, client, idleTimeout);
  endFlow();
  toClient.wait();
}

FlowForwarder::FlowForwarder(const base::ContextPtr& ctx, nodeForwardPolicy policy, ForwardingSettings settings)
    : ctx_(base::Context::withCancel(ctx)),
      policy_(std::move(policy)),
      settings_(settings),
      tcpLimit_(settings.tcpFlows),
      udpLimit_(settings.udpFlows),
      // A flow task runs one copy direction itself and a worker the other:
      // two workers per live flow is all the pool ever needs.
      pool_({.maxWorkers = 2 * (settings.tcpFlows + settings.udpFlows),
             .stackBytes = kWorkerStackBytes,
             .idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWorkerLifetime)}) {}

FlowForwarder::~FlowForwarder() { stop(); }

void FlowForwarder::stop() {
  ctx_->cancel();
  pool_.stop();
}

void FlowForwarder::handleTcp(std::unique_ptr<netstack::tcp::ForwarderRequest> request) {
  const base::Ipv4Endpoint target = request->id().local;
  if (target.port == 0 || !policy_.allowTarget(ipAddress(target.address))) return request->reset();
  auto slot = tcpLimit_.tryTake();
  if (!slot) return request->reset();
  auto flow = std::make_shared<TcpFlow>(TcpFlow{std::move(*slot), std::move(request)});
  // Refused by the pool, the flow goes with the task: its request answers
  // with a reset as it is released, and the slot is given back.
  pool_.trySubmit([this, target, flow] { runTcpFlow(target, flow->request); });
}

void FlowForwarder::runTcpFlow(base::Ipv4Endpoint target, std::unique_ptr<netstack::tcp::ForwarderRequest>& request) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(ctx_, settings_.tcpDialTimeout);
    return policy_.dialTCP(dialCtx, target);
  }();
  if (!outbound.ok()) return request->reset();
  auto client = request->createEndpoint();
  // Answered either way: releasing the request frees its place among the
  // stack's attempts in flight.
  request.reset();
  if (!client.ok()) return (*outbound)->close();
  relayStream(pool_, **client, **outbound, settings_.streamIdleTimeout);
}

void FlowForwarder::handleUdp(netstack::UdpForwarderRequest& request) {
  const base::Ipv4Endpoint target = request.id().local;
  if (target.port == 0 || !policy_.allowTarget(ipAddress(target.address))) return;
  auto slot = udpLimit_.tryTake();
  if (!slot) return;
  auto client = request.createEndpoint();
  if (!client.ok()) return;
  auto flow = std::make_shared<UdpFlow>(UdpFlow{std::move(*slot), std::move(*client)});
  // Refused by the pool, the flow goes with the task: the endpoint closes and
  // the slot is given back.
  pool_.trySubmit([this, target, flow] { runUdpFlow(target, *flow->client); });
}

void FlowForwarder::runUdpFlow(base::Ipv4Endpoint target, base::DatagramConnection& client) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(ctx_, settings_.udpDialTimeout);
    return policy_.dialUDP(dialCtx, target);
  }();
  if (!outbound.ok()) return client.close();
  relayDatagrams(pool_, client, **outbound, settings_.datagramIdleTimeout);
  (*outbound)->close();
  client.close();
}

}  // namespace halvirvpn::nodehost
