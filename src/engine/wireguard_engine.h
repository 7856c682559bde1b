// The WireGuard engine as the program drives it: configured only with the
// cross-platform configuration text (key=value lines, each ending in "\n").
//
// Threads: this is an interface; the engine behind it owns a handshake and
// timer thread, a receive thread, a send thread and its crypto workers
// (wireguard/device.h). Configuration may be set and read from any thread
// while packets flow; close() stops the threads and closes the packet device.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::engine {

class WireGuardEngine {
 public:
  virtual ~WireGuardEngine() = default;

  // Applies a configuration text; refused text changes nothing.
  virtual base::Status set(std::string_view config) = 0;
  // Binds the UDP port and starts handshaking.
  virtual base::Status up() = 0;
  // The current configuration with counters, in the same text format.
  virtual base::Result<std::string> get() = 0;
  // Stops every thread and releases the UDP socket and the packet device.
  // Safe to call more than once; the destructor calls it too.
  virtual void close() = 0;
};

}  // namespace halvirvpn::engine
