/*
 * Turns a status event into one line of JSON and flushes it at once.
 */
#include "nodehost/events.h"

#include "base/json.h"

namespace halvirvpn::nodehost {

void writeNodeHostEvent(std::ostream& out, const NodeHostEvent& event) {
  // The ordered object keeps the members in the order assigned below.
  base::json::OrderedJson line = base::json::OrderedJson::object();
  line["type"] = "status";
  line["state"] = event.State;
  line["node_id"] = event.NodeID;
  line["name"] = event.Name;
  line["endpoint"] = event.Endpoint;
  line["listen_port"] = event.ListenPort;
  line["subnet"] = event.Subnet;
  line["peer_count"] = event.PeerCount;
  line["tx_bytes"] = event.TxBytes;
  line["rx_bytes"] = event.RxBytes;
  if (!event.Message.empty()) line["message"] = event.Message;
  out << base::json::encode(line) << '\n';
  out.flush();
  // Clears a failed write's error state, which would otherwise make the stream drop every later
  // event.
  out.clear();
}

}  // namespace halvirvpn::nodehost
