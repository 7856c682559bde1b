// Two TCP instances joined by an in-memory link: each direction is a queue
// drained by its own thread (so a segment is never delivered on the sender's
// stack), optionally through the fault injector that drops, duplicates and
// reorders. A tap sees every segment that crosses; segments to addresses
// marked silent (hosts that never answer) go nowhere.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "base/queue.h"
#include "netstack/fault_injector.h"
#include "netstack/tcp/tcp.h"
#include "netstack/transport.h"
#include "netstack/wire/bytes.h"

namespace halvirvpn::netstack::tcp::testing {

inline constexpr std::size_t kLinkMtu = 1500;
inline constexpr std::size_t kIpv4HeaderSize = 20;

class TcpLink {
 public:
  // Called for each segment before the faults; `from` is 0 or 1.
  using Tap = std::function<void(int from, base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte>)>;

  explicit TcpLink(FaultRates faults = {}) {
    for (int i = 0; i < 2; ++i) {
      FaultRates rates = faults;
      rates.seed += std::uint64_t(i);
      ends_[i] = std::make_unique<End>(*this, i, rates);
    }
  }
  ~TcpLink() { stop(); }

  NetworkLayer& network(int side) { return *ends_[side]; }
  void attach(TransportProtocol& a, TransportProtocol& b) {
    ends_[0]->peer = &b;
    ends_[1]->peer = &a;
    for (auto& end : ends_) end->start();
  }
  void setTap(Tap tap) { tap_ = std::move(tap); }
  void setSilent(std::function<bool(base::Ipv4Address)> silent) { silent_ = std::move(silent); }
  // Stops delivering; call before the protocols go away.
  void stop() {
    for (auto& end : ends_) end->stop();
  }

 private:
  struct End final : NetworkLayer {
    End(TcpLink& link, int side, FaultRates rates) : link(link), side(side), faults(rates) {}

    void send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t, std::span<const std::byte> header,
              std::span<const std::byte> data) override {
      Packet packet(8 + header.size() + data.size());
      wire::store32(&packet[0], src.value());
      wire::store32(&packet[4], dst.value());
      std::copy(header.begin(), header.end(), packet.begin() + 8);
      std::copy(data.begin(), data.end(), packet.begin() + 8 + std::ptrdiff_t(header.size()));
      if (link.tap_) link.tap_(side, src, dst, std::span(packet).subspan(8));
      if (link.silent_ && link.silent_(dst)) return;
      queue.tryPush(std::move(packet));
    }
    std::size_t maxTransportSize() const override { return kLinkMtu - kIpv4HeaderSize; }

    void start() {
      worker = std::thread([this] {
        while (auto packet = queue.pop()) {
          faults.pass(*packet, [this](std::span<const std::byte> p) {
            peer->deliver(base::Ipv4Address(wire::load32(&p[0])), base::Ipv4Address(wire::load32(&p[4])),
                          p.subspan(8));
          });
        }
      });
    }
    void stop() {
      queue.close();
      if (worker.joinable()) worker.join();
    }

    TcpLink& link;
    const int side;
    FaultInjector faults;
    base::BoundedQueue<Packet> queue{4096};
    TransportProtocol* peer = nullptr;
    std::thread worker;
  };

  std::array<std::unique_ptr<End>, 2> ends_;
  Tap tap_;
  std::function<bool(base::Ipv4Address)> silent_;
};

}  // namespace halvirvpn::netstack::tcp::testing
