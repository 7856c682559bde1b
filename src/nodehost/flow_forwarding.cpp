#include "nodehost/flow_forwarding.h"

#include <algorithm>
#include <optional>

namespace halvirvpn::nodehost {
namespace {

using namespace std::chrono_literals;

// A dial's frames are small.
constexpr std::size_t kWorkerStackBytes = 64 * 1024;
constexpr auto kIdleWorkerLifetime = 2s;
constexpr std::uint16_t kLookupPort = 53;

base::IpAddress ipAddress(base::Ipv4Address address) { return base::IpAddress{true, address, {}}; }

}  // namespace

// What a flow owns from admission to its end. The slot is declared first so
// that it is given back last. end() may come from another thread at any
// stage: it cancels a dial in progress and ends the flow in the relay once it
// is there; a flow ended before its connections reach the relay aborts them
// itself. Once relayed, the relay keeps the flow until its end.
struct FlowForwarder::Flow : LiveFlows::Flow {
  Flow(AdmissionLimit::Slot slot, base::ContextPtr ctx) : slot(std::move(slot)), ctx(std::move(ctx)) {}

  void end() override {
    std::lock_guard lock(mu);
    ended = true;
    ctx->cancel();
    endConnections();
    if (relayed) owner->end(*relayed);
  }

  // Hands the connections to the relay through `add` unless the flow has
  // been ended meanwhile.
  template <typename Add>
  void relayWith(relay::Relay& to, Add add) {
    std::lock_guard lock(mu);
    if (ended) return;
    owner = &to;
    relayed = add();
  }

  virtual void endConnections() {}

  AdmissionLimit::Slot slot;
  LiveFlows::Registration registration;
  const base::ContextPtr ctx;
  std::mutex mu;
  bool ended = false;
  relay::Relay* owner = nullptr;  // once relayed
  std::optional<relay::Relay::FlowId> relayed;
};

struct FlowForwarder::TcpFlow final : Flow {
  TcpFlow(AdmissionLimit::Slot slot, base::ContextPtr ctx, std::unique_ptr<netstack::tcp::ForwarderRequest> request)
      : Flow(std::move(slot), std::move(ctx)), request(std::move(request)) {}

  std::unique_ptr<netstack::tcp::ForwarderRequest> request;  // the flow task's alone
};

struct FlowForwarder::UdpFlow final : Flow {
  UdpFlow(AdmissionLimit::Slot slot, base::ContextPtr ctx, std::unique_ptr<base::DatagramConnection> client)
      : Flow(std::move(slot), std::move(ctx)), client(std::move(client)) {}

  // Under mu, until the relay has the client side.
  void endConnections() override {
    if (client) client->close();
  }

  std::unique_ptr<base::DatagramConnection> client;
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

base::Result<std::unique_ptr<FlowForwarder>> FlowForwarder::create(const base::ContextPtr& ctx,
                                                                   NodeForwardPolicy policy,
                                                                   ForwardingSettings settings) {
  auto relay = relay::Relay::start({});
  if (!relay) return relay.error().wrap("start the relay");
  return std::unique_ptr<FlowForwarder>(new FlowForwarder(ctx, std::move(policy), settings, std::move(*relay)));
}

FlowForwarder::FlowForwarder(const base::ContextPtr& ctx, NodeForwardPolicy policy, ForwardingSettings settings,
                             std::unique_ptr<relay::Relay> relay)
    : ctx_(base::Context::withCancel(ctx)),
      policy_(std::move(policy)),
      settings_(settings),
      tcpLimit_(settings.tcpFlows),
      udpLimit_(settings.udpFlows),
      // A flow task only dials: one worker per flow is all the pool ever needs.
      pool_({.maxWorkers = settings.tcpFlows + settings.udpFlows,
             .stackBytes = kWorkerStackBytes,
             .idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWorkerLifetime)}),
      relay_(std::move(relay)) {}

FlowForwarder::~FlowForwarder() { stop(); }

void FlowForwarder::stop() {
  ctx_->cancel();
  pool_.stop();
  relay_->stop();
}

std::size_t FlowForwarder::threadCount() const { return pool_.threadCount() + relay_->threadCount(); }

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
  pool_.trySubmit([this, target, flow] { runTcpFlow(target, flow); });
}

void FlowForwarder::runTcpFlow(base::Ipv4Endpoint target, const std::shared_ptr<TcpFlow>& flow) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(flow->ctx, settings_.tcpDialTimeout);
    return policy_.dialTCP(dialCtx, target);
  }();
  if (!outbound.ok()) return flow->request->reset();
  auto client = flow->request->createEndpoint();
  // Answered either way: releasing the request frees its place among the
  // stack's attempts in flight.
  flow->request.reset();
  if (!client.ok()) return (*outbound)->abort();
  // Not taken when the flow has been ended meanwhile: both go with resets.
  flow->relayWith(*relay_, [&] {
    return relay_->addStream(std::move(*client), std::move(*outbound),
                             std::make_unique<relay::FlowActivity>(settings_.streamIdleTimeout), [flow] {});
    // The relay holds the flow, its slot and its registration, until its end.
  });
  if (*client) (*client)->abort();
  if (*outbound) (*outbound)->abort();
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
  pool_.trySubmit([this, target, flow] { runUdpFlow(target, flow); });
}

void FlowForwarder::runUdpFlow(base::Ipv4Endpoint target, const std::shared_ptr<UdpFlow>& flow) {
  auto outbound = [&] {
    auto dialCtx = base::Context::withTimeout(flow->ctx, settings_.udpDialTimeout);
    return policy_.dialUDP(dialCtx, target);
  }();
  std::unique_ptr<relay::FlowActivity> activity;
  if (target.port == kLookupPort) {
    activity = std::make_unique<relay::LookupActivity>(settings_.datagramIdleTimeout, settings_.answeredLookupLinger);
  } else {
    activity = std::make_unique<relay::FlowActivity>(settings_.datagramIdleTimeout);
  }
  if (outbound.ok()) {
    flow->relayWith(*relay_, [&] {
      return relay_->addDatagrams(std::move(flow->client), std::move(*outbound), std::move(activity), [flow] {});
    });
  }
  std::lock_guard lock(flow->mu);
  flow->endConnections();
}

}  // namespace halvirvpn::nodehost
