// The configuration text: what is accepted, what is refused, and the report.
#include <gtest/gtest.h>

#include <string>

#include "wireguard/config.h"

namespace halvirvpn::wireguard {
namespace {

// Keys are written as 64 hex digits for 32 bytes: this one is 0xaa throughout, the next is zero
// but for a last byte of 1.
const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(62, '0') + "01";

TEST(ConfigText, ParsesEveryKey) {
  // Lines before the first public_key set up the device; each public_key then opens a new peer
  // that the lines after it describe.
  const std::string text = "private_key=" + kKeyA + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                           "public_key=" + kKeyB + "\npreshared_key=" + kKeyA + "\nendpoint=240.0.0.1:51820\n" +
                           "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.8.0.2/32\n" +
                           "allowed_ip=::/0\nprotocol_version=1\n" + "public_key=" + kKeyA + "\nremove=true\n" +
                           "public_key=" + kKeyA + "\nupdate_only=true\n";
  auto update = parseConfig(text);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->privateKey->bytes[0], 0xaa);
  EXPECT_EQ(*update->listenPort, 51820);
  EXPECT_EQ(*update->fwmark, 7u);
  EXPECT_TRUE(update->replacePeers);
  // kKeyA is named twice and gives two entries: the parser keeps the updates apart and in order,
  // without merging those for the same key.
  ASSERT_EQ(update->peers.size(), 3u);
  const PeerUpdate& peer = update->peers[0];
  EXPECT_EQ(peer.publicKey[31], 1);
  EXPECT_TRUE(peer.presharedKey);
  EXPECT_EQ(peer.endpoint->toString(), "240.0.0.1:51820");
  EXPECT_EQ(peer.persistentKeepalive->count(), 25);
  EXPECT_TRUE(peer.replaceAllowedIps);
  ASSERT_EQ(peer.allowedIps.size(), 2u);
  // Allowed IPs keep the order of the text, so the IPv6 prefix is second.
  EXPECT_TRUE(peer.allowedIps[1].v6);
  EXPECT_TRUE(update->peers[1].remove);
  EXPECT_TRUE(update->peers[2].updateOnly);
  // A lone replace_peers empties the table.
  EXPECT_TRUE(parseConfig("replace_peers=true\n")->replacePeers);
}

TEST(ConfigText, RefusesMalformedTextWithoutRevealingKeys) {
  // 2 + 60 + 2 characters make the right length, so only the "zz" is at fault, and the run of "c"
  // is easy to find in a message that leaks the key.
  const std::string secret = "ab" + std::string(60, 'c') + "zz";
  struct Case {
    std::string text;
    std::string message;
  };
  // Several cases sit just past a limit: a key of 62 digits, port 65536, a last line without its
  // line feed. listen_port is known for the device but not once a peer has been opened, and an
  // IPv6 endpoint is refused although an IPv6 allowed_ip is accepted.
  const Case cases[] = {
      {"private_key=" + secret + "\n", "invalid private_key value"},
      {"private_key=" + kKeyA.substr(2) + "\n", "invalid private_key value"},
      {"listen_port=65536\n", "invalid listen_port value"},
      {"listen_port=-1\n", "invalid listen_port value"},
      {"listen_port=08\n", "invalid listen_port value"},
      {"replace_peers=yes\n", "invalid replace_peers value"},
      {"bogus=1\n", "unknown configuration key bogus"},
      {"listen_port\n", "configuration line without '='"},
      {"listen_port=1", "configuration line without line feed"},
      {"public_key=" + kKeyB + "\nlisten_port=1\n", "unknown configuration key listen_port"},
      {"public_key=" + kKeyB + "\npreshared_key=" + secret + "\n", "invalid preshared_key value"},
      {"public_key=" + kKeyB + "\nendpoint=240.0.0.1\n", "invalid endpoint value"},
      {"public_key=" + kKeyB + "\nendpoint=[::1]:51820\n", "invalid endpoint value"},
      {"public_key=" + kKeyB + "\nallowed_ip=10.0.0.0/40\n", "invalid allowed_ip value"},
      {"public_key=" + kKeyB + "\nprotocol_version=2\n", "invalid protocol_version value"},
      {"public_key=" + kKeyB + "\npersistent_keepalive_interval=70000\n",
       "invalid persistent_keepalive_interval value"},
  };
  for (const Case& c : cases) {
    auto update = parseConfig(c.text);
    ASSERT_FALSE(update) << c.text;
    EXPECT_EQ(update.error().message(), c.message) << c.text;
    // Messages may name the key but not repeat its value, since they can end up in logs.
    EXPECT_EQ(update.error().message().find("ccc"), std::string::npos);
  }
}

TEST(ConfigText, FormatsTheReport) {
  DeviceStatus status;
  status.privateKey = Key();
  status.privateKey->bytes.fill(0xaa);
  status.listenPort = 51820;
  // The reference holds only until another peer is added, which may move the elements.
  PeerStatus& peer = status.peers.emplace_back();
  peer.publicKey[31] = 1;
  peer.endpoint = base::Ipv4Endpoint{base::Ipv4Address(240, 0, 0, 1), 9};
  // The report splits this into whole seconds, 1700000000, and the remaining 123456789
  // nanoseconds.
  peer.lastHandshake = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  peer.txBytes = 10;
  peer.rxBytes = 20;
  peer.allowedIps.push_back(*IpPrefix::parse("10.8.0.2/32"));
  // An unset preshared key is written as 64 zeros and an unset keepalive as 0, while the unset
  // fwmark gets no line. The comparison is exact, so the order of the lines counts too.
  EXPECT_EQ(formatConfig(status), "private_key=" + kKeyA + "\nlisten_port=51820\npublic_key=" + kKeyB +
                                      "\npreshared_key=" + std::string(64, '0') +
                                      "\nprotocol_version=1\nendpoint=240.0.0.1:9\n"
                                      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
                                      "tx_bytes=10\nrx_bytes=20\npersistent_keepalive_interval=0\n"
                                      "allowed_ip=10.8.0.2/32\n");
}

}  // namespace
}  // namespace halvirvpn::wireguard
