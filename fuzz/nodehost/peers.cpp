// The control service's list of a node's clients, as each poll reads it:
// decoded, turned into the engine's peer table, and applied. Whatever table
// a reply yields, the engine must take it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/codec.h"
#include "base/json.h"
#include "nodehost/peer_sync.h"
#include "tunnel/keys.h"
#include "wireguard/idle_device.h"
#include "wireguard/wireguard.h"

using namespace halvirvpn;

namespace {

constexpr base::Ipv4Prefix kSubnet{base::Ipv4Address(10, 244, 0, 0), 24};
constexpr base::Ipv4Address kGateway(10, 244, 0, 1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = std::move(*wireguard::createEngine(std::make_shared<fuzz::IdleDevice>()));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = base::json::parseSecret(text.empty() ? std::string_view("{}") : text);
  nodehost::PeersReply reply;
  if (!json || !nodehost::readPeersReply(*json, reply)) return 0;
  auto presharedKey = tunnel::decodePresharedKey(reply.PresharedKey);
  if (!presharedKey) return 0;
  const auto table = nodehost::buildPeerTable(base::hexEncode(*presharedKey), reply.Peers, kSubnet, kGateway);
  if (table.count < 0 || std::size_t(table.count) > reply.Peers.size()) __builtin_trap();
  if (!engine->set(table.text)) __builtin_trap();
  return 0;
}
