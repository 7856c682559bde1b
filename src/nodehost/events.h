// The node's status events: one compact JSON object per line on the
// command's output, written through at once so a pipe or a service manager's
// journal shows each as it happens.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace halvirvpn::nodehost {

struct NodeHostEvent {
  std::string State;  // "running", "degraded" or "stopped"
  std::string NodeID;
  std::string Name;
  std::string Endpoint;
  std::int64_t ListenPort = 0;
  std::string Subnet;
  int PeerCount = 0;
  std::uint64_t TxBytes = 0;  // what the clients sent (the engine's rx_bytes)
  std::uint64_t RxBytes = 0;  // what the clients received (the engine's tx_bytes)
  std::string Message;        // omitted when empty
};

// Write errors are ignored: a node keeps serving when nobody reads.
void writeNodeHostEvent(std::ostream& out, const NodeHostEvent& event);

}  // namespace halvirvpn::nodehost
