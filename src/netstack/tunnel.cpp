/*
 * Joins a userspace stack to the engine through an in-memory link. Packets the engine writes are
 * injected into the link; packets the stack sends raise a notification that moves them to a
 * bounded queue, where the engine's read picks them up. The dialer opens connections on the same
 * stack, so their traffic takes the same path. Device and dialer share ownership of the stack, but
 * closing the device ends it for both.
 */
#include "netstack/tunnel.h"

#include <atomic>
#include <mutex>

#include "netstack/dns.h"
#include "netstack/inbound_batch.h"
#include "netstack/stack.h"
#include "netstack/wire/ipv4.h"

namespace halvirvpn::netstack {
namespace {

constexpr NicId kNic = 1;
constexpr std::size_t kEventCapacity = 4;
constexpr std::size_t kReadyQueueCapacity = 1024;

// The check's packet device: what the engine writes is injected into the
// stack, what the stack sends waits in `ready_` for the engine's read.
class TunnelDevice final : public engine::PacketDevice {
 public:
  TunnelDevice(std::shared_ptr<Stack> stack, std::shared_ptr<LinkEndpoint> link, int mtu)
      : stack_(std::move(stack)), link_(std::move(link)), mtu_(mtu) {
    // The callback captures this and fills ready_, so close() has to remove it before the device
    // is destroyed.
    notifyHandle_ = link_->addNotify([this] { moveOutbound(); });
    events_.tryPush(engine::DeviceEvent::Up);
  }
  ~TunnelDevice() override { (void)close(); }

  base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    if (closed_.load()) return engine::deviceClosedError();
    auto packet = ready_.pop();
    if (!packet) return engine::deviceClosedError();
    // A buffer no longer than offset leaves no room and gives size 0. A packet larger than the
    // room is cut: a 1500-byte buffer with offset 16 takes at most 1484 bytes.
    std::span<std::byte> room = buffers[0].size() > offset ? buffers[0].subspan(offset) : std::span<std::byte>();
    std::size_t n = std::min(room.size(), packet->size());
    std::copy_n(packet->begin(), n, room.begin());
    sizes[0] = n;
    return std::size_t(1);
  }

  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) override {
    if (closed_.load()) return engine::deviceClosedError();
    InboundBatch batch;  // the engine's batch arrived together
    for (auto buffer : buffers) {
      if (buffer.size() <= offset) continue;
      auto packet = buffer.subspan(offset);
      // The version is the upper half of the first byte: 0x45 gives 4 and passes, 0x60 gives 6 and
      // is skipped. Skipped buffers still count in the returned number.
      if (std::uint8_t(packet[0]) >> 4 != 4) continue;  // IPv4 only
      link_->inject(packet);
    }
    return buffers.size();
  }

  base::Result<int> mtu() override { return mtu_; }
  base::Result<std::string> name() override { return std::string("userspace-tunnel"); }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  std::size_t batchSize() override { return 1; }
  // Lets the engine gather what the stack sent into one socket batch.
  std::size_t pendingPackets() override { return ready_.size(); }

  base::Status close() override {
    std::call_once(closeOnce_, [this] {
      // Set first, so that new reads and writes fail while the rest is being torn down.
      closed_ = true;
      ready_.close();  // wakes a waiting read; later packets are dropped
      (void)stack_->removeNic(kNic);
      stack_->close();
      link_->removeNotify(notifyHandle_);
      link_->close();
      events_.close();
    });
    return base::Status::success();
  }

 private:
  // Called once per packet the stack queues; never waits.
  void moveOutbound() {
    if (auto packet = link_->take()) ready_.tryPush(*packet);
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<LinkEndpoint> link_;
  const int mtu_;
  base::BoundedQueue<engine::DeviceEvent> events_{kEventCapacity};
  base::BoundedQueue<Packet> ready_{kReadyQueueCapacity};
  LinkEndpoint::NotifyHandle notifyHandle_ = 0;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
};

class TunnelDialer final : public engine::Dialer {
 public:
  TunnelDialer(std::shared_ptr<Stack> stack, base::Ipv4Address dnsServer)
      : stack_(std::move(stack)), dnsServer_(dnsServer) {}

  base::Result<std::unique_ptr<base::StreamConnection>> dial(const base::ContextPtr& ctx, std::string_view network,
                                                             std::string_view host, std::uint16_t port) override {
    if (network != "tcp" && network != "tcp4") return base::errorf("dial {}: unsupported network", network);
    if (auto literal = base::Ipv4Address::parse(host)) return stack_->dialTcp(ctx, {*literal, port});
    auto addresses = resolve(ctx, host);
    if (!addresses) return addresses.error();
    std::optional<base::Error> lastError;
    for (auto address : *addresses) {
      auto conn = stack_->dialTcp(ctx, {address, port});
      // Addresses are tried in order until one connects. A finished context also ends the loop,
      // because the remaining attempts would run under the same context.
      if (conn || ctx->done()) return conn;
      lastError = conn.error();
    }
    return *lastError;
  }

  base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr& ctx, std::string_view name) override {
    return dns::resolve(ctx, *stack_, dnsServer_, name);
  }

  base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(base::Ipv4Endpoint remote) override {
    return stack_->dialUdp(remote);
  }

 private:
  std::shared_ptr<Stack> stack_;
  const base::Ipv4Address dnsServer_;
};

}  // namespace

base::Result<Tunnel> createTunnel(base::Ipv4Address localAddress, base::Ipv4Address dnsServer, int mtu) {
  if (mtu < int(wire::kIpv4MinimumMtu) || mtu > int(wire::kIpv4MaxPacketSize)) {
    return base::errorf("invalid MTU {}", mtu);
  }
  auto stack = std::make_shared<Stack>();
  HALVIRVPN_TRY(stack->setTcpSack(true));
  auto link = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, std::size_t(mtu));
  // Created before the NIC, so the notification is in place before the stack can send on the link.
  // If a later step fails, the early return drops the device, and its destructor closes the stack
  // and the link.
  auto device = std::make_shared<TunnelDevice>(stack, link, mtu);
  HALVIRVPN_TRY(stack->createNic(kNic, link));
  HALVIRVPN_TRY(stack->addAddress(kNic, localAddress, 32));
  // A prefix of length 0 matches every destination, so everything the stack sends leaves through
  // this one NIC. The 32 above covers just the local address itself.
  stack->setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, kNic}});
  return Tunnel{device, std::make_shared<TunnelDialer>(stack, dnsServer)};
}

}  // namespace halvirvpn::netstack
