// Creating our WireGuard engine.
//
// Threads: an engine runs three, started when it comes up and joined when it
// closes: the handshake and timer thread, the receive thread and the send
// thread, and a crypto worker per core beyond two, up to three;
// device.h says what each owns and the order of shutdown.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"
#include "engine/packet_device.h"
#include "engine/wireguard_engine.h"

namespace halvirvpn::wireguard {

struct EngineOptions {
  bool verbose = false;  // log protocol events to standard error (off in the program)
  // Threads that seal and open chunks of large batches beside the send and
  // receive threads (at most three); unset, the machine's cores decide.
  std::optional<std::size_t> cryptoWorkers;
  // The fewest packets of a batch worth a chunk of their own: a batch
  // smaller than twice this is sealed or opened by its own thread alone.
  std::size_t packetsPerChunk = 16;
};

// An engine, not yet up, that moves packets only through `device` and a
// standard IPv4 UDP bind on the host. The engine owns the device from here on
// and closes it when the engine closes.
base::Result<std::unique_ptr<engine::WireGuardEngine>> createEngine(std::shared_ptr<engine::PacketDevice> device,
                                                                     EngineOptions options = {});

}  // namespace halvirvpn::wireguard
