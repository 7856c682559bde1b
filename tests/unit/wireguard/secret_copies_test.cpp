// The engine's report leaves no copy of a key behind in freed memory.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "support/freed_memory_watch.h"
#include "wireguard/config.h"

namespace halvirvpn::wireguard {
namespace {

// The report carries the private and preshared keys; a caller wipes the text
// it gets, and nothing else may be left in freed memory.
TEST(SecretCopies, EngineReportLeavesNoKeyInFreedMemory) {
  DeviceStatus status;
  status.privateKey = Key();
  PeerStatus& peer = status.peers.emplace_back();
  for (std::size_t i = 0; i < kKeySize; ++i) {
    status.privateKey->bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
    peer.presharedKey.bytes[i] = static_cast<std::uint8_t>(13 * i + 5);
  }
  peer.allowedIps.push_back(*IpPrefix::parse("10.8.0.2/32"));
  const auto hex = [](const Key& key) { return base::hexEncode(std::as_bytes(std::span(key.bytes))); };
  const std::string privateHex = hex(*status.privateKey), presharedHex = hex(peer.presharedKey);
  const std::string privateLine = "private_key=" + privateHex, presharedLine = "preshared_key=" + presharedHex;

  testing::FreedMemoryWatch watch({privateHex, presharedHex});
  {
    std::string report = formatConfig(status);
    EXPECT_NE(report.find(privateLine), std::string::npos);
    EXPECT_NE(report.find(presharedLine), std::string::npos);
    base::secureZero(report);
  }
  EXPECT_EQ(watch.found(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvirvpn::wireguard
