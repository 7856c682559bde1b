/*
 * Moves raw IPv4 packets between the tunnel engine and a userspace network stack, whose forwarders
 * turn client traffic into flows of the host. write injects packets into the link endpoint; what
 * the stack sends waits in that endpoint's queue until read copies it out. read also counts the
 * times it finds the queue empty, and the flow-ending calls poll that count to learn when their
 * resets have gone out. Teardown runs once, from close or the destructor, in a fixed order.
 */
#include "nodehost/gateway_device.h"

#include <algorithm>
#include <array>
#include <thread>

#include "netstack/inbound_batch.h"

namespace halvirvpn::nodehost {
namespace {

constexpr netstack::NicId kNic = 1;
constexpr std::size_t kTcpAttemptsInFlight = 256;
constexpr std::size_t kDefaultReceiveWindow = 0;  // the stack's own: grows up to 1 MiB
constexpr std::uint8_t kIpv4Version = 4;

}  // namespace

GatewayDevice::GatewayDevice(std::size_t mtu, std::unique_ptr<FlowForwarder> forwarder)
    : forwarder_(std::move(forwarder)), mtu_(mtu) {}

GatewayDevice::~GatewayDevice() { (void)close(); }

base::Result<std::shared_ptr<GatewayDevice>> newGatewayDevice(const base::ContextPtr& ctx, base::Ipv4Address gateway,
                                                              std::size_t mtu, NodeForwardPolicy policy,
                                                              const ForwardingSettings& settings) {
  // The stack (IPv4; TCP, UDP, ICMP; no local loop) comes with the device.
  auto created = FlowForwarder::create(ctx, std::move(policy), settings);
  if (!created) return created.error();
  // The device owns the forwarder from here on, so a failing step below only has to return:
  // dropping the last reference runs close, which stops it.
  std::shared_ptr<GatewayDevice> device(new GatewayDevice(mtu, std::move(*created)));
  netstack::Stack& stack = device->stack_;
  if (auto s = stack.setTcpSack(true); !s) return base::errorf("enable TCP SACK: {}", s.error().message());

  device->ep_ = std::make_shared<netstack::LinkEndpoint>(GatewayDevice::kQueuePackets, mtu);

  if (auto s = stack.createNic(kNic, device->ep_); !s) return base::errorf("create userspace NIC: {}", s.error().message());
  if (auto s = stack.addAddress(kNic, gateway, 32); !s) {
    return base::errorf("assign gateway IP: {}", s.error().message());
  }
  // Clients address arbitrary hosts, not the gateway's /32, so the NIC has to accept packets for
  // addresses it does not own.
  if (auto s = stack.setPromiscuous(kNic, true); !s) {
    return base::errorf("enable promiscuous forwarding: {}", s.error().message());
  }
  // Replies must carry the address the client dialled, which the NIC does not own either.
  if (auto s = stack.setSpoofing(kNic, true); !s) {
    return base::errorf("enable address spoofing: {}", s.error().message());
  }
  stack.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, kNic}});

  FlowForwarder* forwarder = device->forwarder_.get();
  stack.setTcpForwarder(kDefaultReceiveWindow, kTcpAttemptsInFlight,
                        [forwarder](std::unique_ptr<netstack::tcp::ForwarderRequest> request) {
                          forwarder->handleTcp(std::move(request));
                        });
  stack.setUdpForwarder([forwarder](netstack::UdpForwarderRequest& request) { forwarder->handleUdp(request); });

  device->events_.tryPush(engine::DeviceEvent::Up);
  return device;
}

base::Result<std::shared_ptr<engine::PacketDevice>> newGatewayDevice(const base::ContextPtr& ctx,
                                                                     base::Ipv4Address gateway, std::size_t mtu,
                                                                     NodeForwardPolicy policy) {
  auto device = newGatewayDevice(ctx, gateway, mtu, std::move(policy), ForwardingSettings{});
  if (!device) return device.error();
  return std::shared_ptr<engine::PacketDevice>(std::move(*device));
}

base::Result<std::size_t> GatewayDevice::read(std::span<const std::span<std::byte>> buffers,
                                              std::span<std::size_t> sizes, std::size_t offset) {
  if (closed_.load()) return engine::deviceClosedError();
  // Counted before the take, which can block, so an idle reader has already shown that its earlier
  // packets are gone.
  if (ep_->pending() == 0) readsOnEmpty_.fetch_add(1);
  std::array<netstack::Packet, kReadBatch> packets;
  const std::size_t wanted = std::min({buffers.size(), sizes.size(), packets.size()});
  // Nothing once Close has closed the endpoint's queue.
  const std::size_t taken = wanted == 0 ? 0 : ep_->takeSome(std::span(packets).first(wanted));
  if (taken == 0) return engine::deviceClosedError();
  for (std::size_t i = 0; i < taken; ++i) {
    // An offset past the buffer gives an empty room and size 0. With offset 16, a 2000-byte buffer
    // has room for 1984 bytes, so a 1400-byte packet is copied whole and its size is set to 1400.
    const std::span<std::byte> room = offset < buffers[i].size() ? buffers[i].subspan(offset) : std::span<std::byte>();
    sizes[i] = std::min(room.size(), packets[i].size());
    std::copy_n(packets[i].begin(), sizes[i], room.begin());
  }
  ep_->giveBack(std::span(packets).first(taken));
  return taken;
}

base::Result<std::size_t> GatewayDevice::write(std::span<const std::span<std::byte>> buffers, std::size_t offset) {
  if (closed_.load()) return engine::deviceClosedError();
  netstack::InboundBatch batch;  // the engine's batch arrived together
  for (const auto& buffer : buffers) {
    if (buffer.size() <= offset) continue;
    const auto packet = buffer.subspan(offset);
    // The version is the high half of the first byte: 0x45 gives 4 and goes in, 0x60 gives 6 and
    // is skipped.
    if ((std::to_integer<std::uint8_t>(packet[0]) >> 4) != kIpv4Version) continue;
    ep_->inject(packet);
  }
  return buffers.size();  // skipped packets count as written
}

void GatewayDevice::endFlowsExcept(const std::vector<base::Ipv4Address>& clients, std::chrono::milliseconds drain) {
  if (forwarder_->endFlowsExcept(clients) > 0) awaitDrained(drain);
}

void GatewayDevice::endAllFlows(std::chrono::milliseconds drain) {
  if (forwarder_->endAllFlows() > 0) awaitDrained(drain);
}

void GatewayDevice::awaitDrained(std::chrono::milliseconds atMost) {
  using namespace std::chrono_literals;
  const auto giveUp = base::Clock::now() + atMost;
  // Sampled after the flows were told to end. An empty queue alone is not enough, since the engine
  // may still hold packets it took but has not sent; a newer empty read shows that it came back
  // for more.
  const std::uint64_t before = readsOnEmpty_.load();
  while ((ep_->pending() > 0 || readsOnEmpty_.load() == before) && base::Clock::now() < giveUp)
    std::this_thread::sleep_for(2ms);
}

base::Status GatewayDevice::close() {
  // Only the first caller tears down; a later one, the destructor included, returns success at
  // once.
  if (closeOnce_.exchange(true)) return base::Status::success();
  closed_.store(true);
  // Null when setup failed before the endpoint was made, as close also runs for a half-built
  // device.
  if (ep_) ep_->close();
  (void)stack_.removeNic(kNic);
  stack_.close();
  forwarder_->stop();
  events_.close();
  return base::Status::success();
}

}  // namespace halvirvpn::nodehost
