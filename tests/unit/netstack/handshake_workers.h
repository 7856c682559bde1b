// Completes forwarded SYNs off the receive path: a forwarder's handler must
// not block, and ForwarderRequest::createEndpoint waits for the handshake, so
// a test's handler hands each request to these workers. There are as many as
// the forwarder has requests in flight, so no request waits behind another's
// handshake. stop() (or the destructor) joins them; close the protocol first,
// which ends the handshakes still waiting.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#include "netstack/tcp/tcp.h"
#include "platform/worker_pool.h"

namespace halvirvpn::netstack::tcp::testing {

class HandshakeWorkers {
 public:
  using Complete = std::function<void(std::unique_ptr<ForwarderRequest>)>;

  explicit HandshakeWorkers(std::size_t maxInFlight)
      : pool_({.maxWorkers = maxInFlight,
               .stackBytes = 256 * 1024,
               .idleTimeout = std::chrono::seconds(1),
               .maxQueued = std::numeric_limits<std::size_t>::max()}) {}

  // A handler that runs `complete` with each request on a worker.
  ForwarderHandler handler(Complete complete) {
    return [this, complete = std::move(complete)](std::unique_ptr<ForwarderRequest> request) {
      // std::function must be copyable, so the request travels in a shared box.
      auto box = std::make_shared<std::unique_ptr<ForwarderRequest>>(std::move(request));
      pool_.trySubmit([complete, box] { complete(std::move(*box)); });
    };
  }

  void stop() { pool_.stop(); }

 private:
  platform::WorkerPool pool_;
};

}  // namespace halvirvpn::netstack::tcp::testing
