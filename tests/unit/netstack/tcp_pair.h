// Two TCP instances over a TcpLink: a client that dials and a server whose
// forwarder accepts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/queue.h"
#include "netstack/tcp/tcp.h"
#include "tcp_link.h"

namespace halvirvpn::netstack::tcp::testing {

inline const base::Ipv4Address kClientAddress(240, 0, 0, 1);
inline const base::Ipv4Endpoint kServer{base::Ipv4Address(240, 0, 0, 2), 443};
inline constexpr auto kHangGuard = std::chrono::seconds(60);

using StreamPtr = std::unique_ptr<base::StreamConnection>;

struct TcpPair {
  explicit TcpPair(FaultRates faults = {}, TcpOptions clientOptions = {}, TcpOptions serverOptions = {})
      : link(faults), client(link.network(0), clientOptions), server(link.network(1), serverOptions) {
    link.attach(client, server);
  }
  // The protocols join their forwarder threads, which push to `accepted`,
  // before it goes.
  ~TcpPair() {
    link.stop();
    server.close();
    client.close();
  }

  // Accepts every SYN to the server side.
  void acceptAll() {
    server.setForwarder(0, 256, [this](std::unique_ptr<ForwarderRequest> request) {
      auto stream = request->createEndpoint();
      if (stream.ok()) accepted.push(std::move(*stream));
    });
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
};

}  // namespace halvirvpn::netstack::tcp::testing
