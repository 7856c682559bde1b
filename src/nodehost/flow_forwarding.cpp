#include "nodehost/flow_forwarding.h"

#include <algorithm>

#include "nodehost/relay.h"

namespace halvirvpn::nodehost {
namespace {

using namespace std::chrono_literals;

// Copy buffers live on the heap; a task's own frames are small.
constexpr std::size_t kWorkerStackBytes = 64 * 1024;
constexpr auto kIdleWorkerLifetime = 10s;
constexpr std::uint16_t kLookupPort = 53;

base::IpAddress ipAddress(base::Ipv4Address address) { return base::IpAddress{true, address, {}}; }

}  // namespace

// What a flow task owns. The slot is declared first so that it is given back
// last, after the connections have gone. end() may come from another thread
// at any stage: it cancels a dial in progress and aborts the connections the
// flow holds by then; a flow that gets them later aborts them itself.
struct FlowForwarder::TcpFlow final : LiveFlows::Flow {
  TcpFlow(AdmissionLimit::Slot slot, base::ContextPtr ctx, std::unique_ptr<netstack::tcp::ForwarderRequest> request)
      : slot(std::move(slot)), ctx(std::move(ctx)), request(std::move(request)) {}

  void end() override {
    std::lock_guard lock(mu);
    ended = true;
    ctx->cancel();
    if (client) client->abort();
    if (outbound) outbound->abort();
  }

  // False when the flow has been ended meanwhile (both are aborted then).
  bool hold(std::unique_ptr<base::StreamConnection> clientSide, std::unique_ptr<base::StreamConnection> outboundSide) {
    std::lock_guard lock(mu);
    client = std::move(clientSide);
    outbound = std::move(outboundSide);
    if (!ended) return true;
    client->abort();
    outbound->abort();
    return false;
  }

  AdmissionLimit::Slot slot;
  LiveFlows::Registration registration;
  const base::ContextPtr ctx;
  std::unique_ptr<netstack::tcp::ForwarderRequest> request;  // the flow task's alone
  std::mutex mu;
  bool ended = false;
  std::unique_ptr<base::StreamConnection> client, outbound;
};

struct FlowForwarder::UdpFlow final : LiveFlows::Flow {
  UdpFlow(AdmissionLimit::Slot slot, base::ContextPtr ctx, std::unique_ptr<base::DatagramConnection> client)
      : slot(std::move(slot)), ctx(std::move(ctx)), client(std::move(client)) {}

  void end() override {
    std::lock_guard lock(mu);
    ended = true;
    ctx->cancel();
    client->close();
    if (outbound) outbound->close();
  }

  bool hold(std::unique_ptr<base::DatagramConnection> outboundSide) {
    std::lock_guard lock(mu);
    outbound = std::move(outboundSide);
    if (ended) outbound->close();
    return !ended;
  }

  AdmissionLimit::Slot slot;
  LiveFlows::Registration registration;
  const base::ContextPtr ctx;
  std::mutex mu;
  bool ended = false;
  const std::unique_ptr<base::DatagramConnection> client;
  std::unique_ptr<base::DatagramConnection> outbound;
};

LiveFlows::Registration& LiveFlows::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (flows_) flows_->remove(id_);
    flows_ = std::exchange(other.flows_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

LiveFlows::Registration::~Registration() {
  if (flows_) flows_->remove(id_);
}

LiveFlows::Registration LiveFlows::add(std::uint32_t client, std::weak_ptr<Flow> flow) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  entries_.emplace(id, Entry{client, std::move(flow)});
  return Registration(this, id);
}

void LiveFlows::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::size_t LiveFlows::endWhere(const std::function<bool(std::uint32_t)>& ends) {
  // Ended outside the lock: a flow that goes meanwhile leaves the table.
  std::vector<std::shared_ptr<Flow>> ending;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_) {
      if (!ends(entry.client)) continue;
      if (auto flow = entry.flow.lock()) ending.push_back(std::move(flow));
    }
  }
  for (const auto& flow : ending) flow->end();
  return ending.size();
}

FlowForwarder::FlowForwarder(const base::ContextPtr& ctx, NodeForwardPolicy policy, ForwardingSettings settings)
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

std::size_t FlowForwarder::endFlowsExcept(const std::vector<base::Ipv4Address>& clients) {
  return live_.endWhere([&](std::uint32_t client) {
    return std::none_of(clients.begin(), clients.end(), [&](base::Ipv4Address a) { return a.value() == client; });
  });
}

std::size_t FlowForwarder::endAllFlows() {
  return live_.endWhere([](std::uint32_t) { return true; });
}

void FlowForwarder::handleTcp(std::unique_ptr<netstack::tcp::ForwarderRequest> request) {
  const base::Ipv4Endpoint target = request->id().local;
  if (target.port == 0 || !policy_.allowTarget(ipAddress(target.address))) return request->reset();
  const std::uint32_t client = request->id().remote.address.value();
  auto slot = tcpLimit_.tryTake(client);
  if (!slot) return request->reset();
  auto flow = std::make_shared<TcpFlow>(std::move(*slot), base::Context::withCancel(ctx_), std::move(request));
  flow->registration = live_.add(client, flow);
  // Refused by the pool, the flow goes with the task: its request answers
  // with a reset as it is released, and the slot is given back.
  pool_.trySubmit([this, target, flow] { runTcpFlow(target, *flow); });
}

void FlowForwarder::runTcpFlow(base::Ipv4Endpoint target, TcpFlow& flow) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(flow.ctx, settings_.tcpDialTimeout);
    return policy_.dialTCP(dialCtx, target);
  }();
  if (!outbound.ok()) return flow.request->reset();
  auto client = flow.request->createEndpoint();
  // Answered either way: releasing the request frees its place among the
  // stack's attempts in flight.
  flow.request.reset();
  if (!client.ok()) return (*outbound)->abort();
  if (!flow.hold(std::move(*client), std::move(*outbound))) return;
  FlowActivity activity(settings_.streamIdleTimeout);
  relayStream(pool_, *flow.client, *flow.outbound, activity);
}

void FlowForwarder::handleUdp(netstack::UdpForwarderRequest& request) {
  const base::Ipv4Endpoint target = request.id().local;
  if (target.port == 0 || !policy_.allowTarget(ipAddress(target.address))) return;
  const std::uint32_t client = request.id().remote.address.value();
  auto slot = udpLimit_.tryTake(client);
  if (!slot) return;
  auto endpoint = request.createEndpoint();
  if (!endpoint.ok()) return;
  auto flow = std::make_shared<UdpFlow>(std::move(*slot), base::Context::withCancel(ctx_), std::move(*endpoint));
  flow->registration = live_.add(client, flow);
  // Refused by the pool, the flow goes with the task: the endpoint closes and
  // the slot is given back.
  pool_.trySubmit([this, target, flow] { runUdpFlow(target, *flow); });
}

void FlowForwarder::runUdpFlow(base::Ipv4Endpoint target, UdpFlow& flow) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(flow.ctx, settings_.udpDialTimeout);
    return policy_.dialUDP(dialCtx, target);
  }();
  if (!outbound.ok()) return flow.client->close();
  if (!flow.hold(std::move(*outbound))) return flow.client->close();
  if (target.port == kLookupPort) {
    LookupActivity activity(settings_.datagramIdleTimeout, settings_.answeredLookupLinger);
    relayDatagrams(pool_, *flow.client, *flow.outbound, activity);
  } else {
    FlowActivity activity(settings_.datagramIdleTimeout);
    relayDatagrams(pool_, *flow.client, *flow.outbound, activity);
  }
}

}  // namespace halvirvpn::nodehost
