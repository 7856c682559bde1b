// A plain loopback TCP connection for dial hooks in tests: a host stream, as
// the program's own dials make them.
#pragma once

#include <chrono>
#include <memory>

#include "base/connection.h"
#include "platform/dial.h"

namespace halvirvpn::testing {

// Connects to 127.0.0.1:port at once.
inline base::Result<std::unique_ptr<base::StreamConnection>> connectLoopback(std::uint16_t port) {
  return platform::dialTcp(base::Context::background(), {base::Ipv4Address(127, 0, 0, 1), port},
                           std::chrono::seconds(5));
}

}  // namespace halvirvpn::testing
