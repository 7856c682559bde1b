// UDP (RFC 768): connected endpoints keyed by both ends, each read through a
// blocking datagram connection with deadlines, and the forwarder that hands
// the first datagram of every unknown flow to a handler.
#pragma once

#include <functional>
#include <memory>

#include "base/address.h"
#include "base/connection.h"
#include "base/error.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack {

// A datagram that matched no endpoint, valid only while the handler runs.
class UdpForwarderRequest {
 public:
  virtual ~UdpForwarderRequest() = default;
  virtual FlowId id() const = 0;
  // Binds id().local, connects to id().remote and queues the datagram that
  // opened the flow. Never waits.
  virtual base::Result<std::unique_ptr<base::DatagramConnection>> createEndpoint() = 0;
};
// Runs on the receive path, so it must not block.
using UdpForwarderHandler = std::function<void(UdpForwarderRequest&)>;

class UdpProtocol final : public TransportProtocol {
 public:
  // Datagrams queued per endpoint before more are dropped.
  static constexpr std::size_t kReceiveQueueDatagrams = 256;

  explicit UdpProtocol(NetworkLayer& network);
  ~UdpProtocol() override;

  void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment) override;
  void close() override;

  void setForwarder(UdpForwarderHandler handler);
  // A connection from `local` (port 0: an unused port is chosen) to `remote`.
  base::Result<std::unique_ptr<base::DatagramConnection>> connect(base::Ipv4Endpoint local,
                                                                  base::Ipv4Endpoint remote);

  std::size_t endpointCount() const;

  class Table;

 private:
  class Endpoint;
  class Connection;
  class Request;

  NetworkLayer& network_;
  std::shared_ptr<Table> table_;  // shared with connections that may outlive the protocol
};

}  // namespace halvirvpn::netstack
