// Two TCP instances over an in-memory link: a client that dials and a server
// whose forwarder accepts (its handler hands each request to a worker,
// handshake_workers.h), for what the blocking layer and the instance add to
// the state machine (tcb_harness.h drives that alone). Each direction of the
// link is a queue drained by its own thread, so a segment is never delivered
// on the sender's stack. Segments to addresses marked silent (hosts that
// never answer) go nowhere.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/queue.h"
#include "handshake_workers.h"
#include "netstack/link_endpoint.h"
#include "netstack/tcp/tcp.h"
#include "netstack/transport.h"
#include "netstack/wire/bytes.h"

namespace halvirvpn::netstack::tcp::testing {

inline const base::Ipv4Address kClientAddress(240, 0, 0, 1);
inline const base::Ipv4Endpoint kServer{base::Ipv4Address(240, 0, 0, 2), 443};
inline constexpr auto kHangGuard = std::chrono::seconds(60);
inline constexpr std::size_t kLinkMtu = 1500;
inline constexpr std::size_t kIpv4HeaderSize = 20;
// Handshakes acceptAll() lets wait at once.
inline constexpr std::size_t kAcceptInFlight = 256;

using StreamPtr = std::unique_ptr<base::StreamConnection>;

class TcpLink {
 public:
  TcpLink() {
    for (auto& end : ends_) end = std::make_unique<End>(*this);
  }
  ~TcpLink() { stop(); }

  NetworkLayer& network(int side) { return *ends_[side]; }
  void attach(TransportProtocol& a, TransportProtocol& b) {
    ends_[0]->peer = &b;
    ends_[1]->peer = &a;
    for (auto& end : ends_) end->start();
  }
  void setSilent(std::function<bool(base::Ipv4Address)> silent) { silent_ = std::move(silent); }
  // Stops delivering; call before the protocols go away.
  void stop() {
    for (auto& end : ends_) end->stop();
  }

 private:
  struct End final : NetworkLayer {
    explicit End(TcpLink& link) : link(link) {}

    void send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t, std::span<const std::byte> header,
              std::span<const std::byte> data) override {
      Packet packet(8 + header.size() + data.size());
      wire::store32(&packet[0], src.value());
      wire::store32(&packet[4], dst.value());
      std::copy(header.begin(), header.end(), packet.begin() + 8);
      std::copy(data.begin(), data.end(), packet.begin() + 8 + std::ptrdiff_t(header.size()));
      if (link.silent_ && link.silent_(dst)) return;
      queue.tryPush(std::move(packet));
    }
    std::size_t maxTransportSize() const override { return kLinkMtu - kIpv4HeaderSize; }

    void start() {
      worker = std::thread([this] {
        while (auto packet = queue.pop()) {
          const std::span<const std::byte> p(*packet);
          peer->deliver(base::Ipv4Address(wire::load32(&p[0])), base::Ipv4Address(wire::load32(&p[4])), p.subspan(8));
        }
      });
    }
    void stop() {
      queue.close();
      if (worker.joinable()) worker.join();
    }

    TcpLink& link;
    base::BoundedQueue<Packet> queue{4096};
    TransportProtocol* peer = nullptr;
    std::thread worker;
  };

  std::array<std::unique_ptr<End>, 2> ends_;
  std::function<bool(base::Ipv4Address)> silent_;
};

struct TcpPair {
  explicit TcpPair(TcpOptions clientOptions = {}, TcpOptions serverOptions = {})
      : client(link.network(0), clientOptions), server(link.network(1), serverOptions) {
    link.attach(client, server);
  }
  // The handshake workers, which push to `accepted`, are joined before it
  // goes, once closing the server has ended the handshakes still waiting.
  ~TcpPair() {
    link.stop();
    server.close();
    client.close();
    handshakes.stop();
  }

  // Accepts every SYN to the server side.
  void acceptAll() {
    server.setForwarder(0, kAcceptInFlight, handshakes.handler([this](std::unique_ptr<ForwarderRequest> request) {
      auto stream = request->createEndpoint();
      if (stream.ok()) accepted.push(std::move(*stream));
    }));
  }
  StreamPtr dial() {
    auto stream = client.connect(base::Context::withTimeout(base::Context::background(), kHangGuard), kClientAddress,
                                 kServer);
    EXPECT_TRUE(stream.ok()) << stream.error().message();
    return stream.ok() ? std::move(*stream) : nullptr;
  }
  // Accepts every SYN, then dials one connection.
  void open(StreamPtr& client, StreamPtr& server) {
    acceptAll();
    client = dial();
    server = accept();
  }
  StreamPtr accept() {
    auto stream = accepted.popUntil(base::Clock::now() + kHangGuard);
    EXPECT_TRUE(stream.has_value());
    return stream ? std::move(*stream) : nullptr;
  }

  TcpLink link;
  TcpProtocol client;
  TcpProtocol server;
  base::BoundedQueue<StreamPtr> accepted{1024};
  HandshakeWorkers handshakes{kAcceptInFlight};
};

}  // namespace halvirvpn::netstack::tcp::testing
