// TCP for one stack instance: active opens, a promiscuous forwarder for
// SYNs that match no endpoint, and blocking stream connections on top.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack::tcp {

struct TcpOptions {
  bool sack = true;
  // The most each buffer grows to; both start at 64 KiB and grow with what
  // the connection carries (tcb.h).
  std::size_t receiveBuffer = std::size_t(1) << 20;
  std::size_t sendBuffer = std::size_t(1) << 20;
  // What all receive buffers together may grow past their initial size:
  // one fast stream gets its whole buffer, while 256 readers that kept up
  // and then stalled hold 16 MiB of initial buffers plus this, not 256 MiB.
  std::size_t receiveGrowthBudget = std::size_t(24) << 20;
};

// A SYN that matched no endpoint, handed to the forwarder's handler. Dropping
// it unanswered answers the SYN with a reset. Any thread may answer it.
class ForwarderRequest {
 public:
  virtual ~ForwarderRequest() = default;
  virtual FlowId id() const = 0;
  // Completes the handshake (SYN-ACK) and returns the connected stream; a
  // client that does not answer within a few seconds gives "connection timed out".
  // Waits for the client's ACK, so never on the receive path (the handler).
  virtual base::Result<std::unique_ptr<base::StreamConnection>> createEndpoint() = 0;
  // Answers the SYN with RST.
  virtual void reset() = 0;
};
// Runs on the receive path, so it must not block: it resets the request, or
// keeps it or hands it to a thread of its own that completes it.
using ForwarderHandler = std::function<void(std::unique_ptr<ForwarderRequest>)>;

class TcpProtocol final : public TransportProtocol {
 public:
  TcpProtocol(NetworkLayer& network, TcpOptions options);
  ~TcpProtocol() override;  // closes
  TcpProtocol(const TcpProtocol&) = delete;
  TcpProtocol& operator=(const TcpProtocol&) = delete;

  void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment) override;
  // Every endpoint ends, blocked calls fail, threads are joined. Idempotent.
  void close() override;
  void setSack(bool on);

  // Active open from `local` (ephemeral port chosen here) to `remote`; honours ctx.
  base::Result<std::unique_ptr<base::StreamConnection>> connect(const base::ContextPtr& ctx, base::Ipv4Address local,
                                                                base::Ipv4Endpoint remote);
  // Segments that match no endpoint: a SYN goes to the handler, called on the
  // thread that delivers it; at most maxInFlight requests pending, fewer from
  // any one remote address (see forwarder.h; beyond: dropped), repeats of a
  // pending SYN ignored; receiveWindow 0 means the default. Without a
  // forwarder (or for a non-SYN) the stack answers with RST as TCP requires.
  void setForwarder(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler);

  // Endpoints still registered (connections, TIME-WAIT included); for tests.
  std::size_t endpointCount() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvirvpn::netstack::tcp
