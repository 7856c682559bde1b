/*
 * Covers turning a tunnel Config into WireGuard's configuration text and running a check with such
 * a Config. Tests start from clientConfig and vary it, then compare the text or the error message.
 * Some runCheck tests also compare counts of threads or handles taken before and after. Those
 * counts cover the whole process, so other work that starts or ends threads in between would upset
 * them.
 */
#include "tunnel/check.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_stats.h"
#include "support/test_socket.h"

namespace halvirvpn::tunnel {
namespace {

// Bytes 01..20, 41..60 and 81..a0, as key text.
constexpr const char* kPrivateKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
constexpr const char* kServerKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";
constexpr const char* kPresharedKey = "gYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6A=";

// Complete but for the preshared key, which tests add when they need it. The endpoint is a
// parameter so that a test can pass a bad port or that of a SilentNode.
Config clientConfig(std::string endpoint) {
  Config config;
  config.PrivateKey = kPrivateKey;
  config.LocalIPv4 = "10.77.0.2";
  config.ServerPublicKey = kServerKey;
  config.Endpoint = std::move(endpoint);
  config.DNSIPv4 = "240.0.2.53";
  config.ProbeURL = "https://240.0.2.2/ip";
  return config;
}

using halvirvpn::testing::openHandleCount;
using halvirvpn::testing::threadCount;

// The whole text is compared because order matters in this format: public_key opens a peer, and
// the lines after it apply to that peer.
TEST(BuildClientIpc, WritesKeysAsHexAndThePresharedKeyOnlyWhenGiven) {
  Config config = clientConfig("203.0.113.5:51820");
  auto text = buildClientIPC(config);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "private_key=010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392\n"
            "replace_peers=true\n"
            "public_key=4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60\n"
            "endpoint=203.0.113.5:51820\n"
            "allowed_ip=0.0.0.0/0\n");

  // With one field more, the only change is a preshared_key line between the public key and the
  // endpoint.
  config.PresharedKey = kPresharedKey;
  text = buildClientIPC(config);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "private_key=010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392\n"
            "replace_peers=true\n"
            "public_key=4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60\n"
            "preshared_key=8182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0\n"
            "endpoint=203.0.113.5:51820\n"
            "allowed_ip=0.0.0.0/0\n");

  // The peer's keepalive belongs to the node's peer, before its allowed IPs.
  text = buildClientIPC(config, std::chrono::seconds(25));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_TRUE(text->ends_with("endpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"))
      << *text;
}

TEST(BuildClientIpc, PassesTheDecoderError) {
  struct Case {
    std::string privateKey, serverKey, presharedKey, message;
  };
  // One bad key in each row. The first lacks its closing padding sign and the last has a line
  // break inside, so decoding must be strict. A bad private key and a bad server key give the same
  // message, and only the preshared key has its own.
  const Case cases[] = {
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", kServerKey, "", "invalid key"},
      {kPrivateKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", "invalid key"},
      {kPrivateKey, kServerKey, "gYSAsFUHz7xEscaVuE4YgTPVf8RI\ntwlVpAutvJ7rj5J=", "invalid preshared key"},
  };
  for (const auto& c : cases) {
    Config config = clientConfig("203.0.113.5:51820");
    config.PrivateKey = c.privateKey;
    config.ServerPublicKey = c.serverKey;
    config.PresharedKey = c.presharedKey;
    auto text = buildClientIPC(config);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(RunCheck, InvalidConfigFailsBeforeAnythingStarts) {
  const std::size_t threadsBefore = threadCount();
  // Port 0 is refused although the endpoint has the right form.
  Config config = clientConfig("203.0.113.5:0");
  auto result = runCheck(base::Context::background(), config);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "endpoint must be an IPv4 address and UDP port");

  // The endpoint is valid again, so only the http scheme can cause the second failure.
  config = clientConfig("203.0.113.5:51820");
  config.ProbeURL = "http://240.0.2.2/ip";
  result = runCheck(base::Context::background(), config);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "probe_url must be an HTTPS URL without userinfo or fragment");
  EXPECT_EQ(threadCount(), threadsBefore);
}

// The configuration is valid, which leaves the cancellation as the expected reason for the
// failure.
TEST(RunCheck, CanceledBeforeItStarts) {
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  auto result = runCheck(ctx, clientConfig("203.0.113.5:51820"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "check canceled");
}

// A node that never answers: a bound UDP socket on loopback nobody reads.
class SilentNode {
 public:
  // bindUdp writes the chosen port into port_, so port_ must stay declared before socket_. Members
  // are initialized in that order, and the other way round its initial 0 would overwrite the port.
  SilentNode() : socket_(halvirvpn::testing::bindUdp(port_)) {}
  ~SilentNode() { halvirvpn::testing::closeSocket(socket_); }
  // A copy would close the same socket a second time.
  SilentNode(const SilentNode&) = delete;
  SilentNode& operator=(const SilentNode&) = delete;
  std::string endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::uint16_t port_ = 0;
  halvirvpn::testing::Socket socket_;
};

TEST(RunCheck, InterruptEndsTheCheckAndLeavesNothingBehind) {
  SilentNode node;
  // Counted once the node has its socket, which stays open to the end of the test and so is in
  // both handle counts.
  const std::size_t threadsBefore = threadCount();
  const std::size_t handlesBefore = openHandleCount();
  auto ctx = base::Context::withCancel(base::Context::background());
  // Declared outside the block to outlive the thread, with an error text that cannot be mistaken
  // for a cancellation.
  base::Result<CheckResult> result = base::makeError("not run");
  {
    // Whenever the interrupt lands (during setup or while handshaking) the
    // check reports the cancellation.
    std::jthread interrupt([ctx] {
      // The jthread joins when the block ends, even if the check returned early, so this thread is
      // gone before threads are counted again.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ctx->cancel();
    });
    result = runCheck(ctx, clientConfig(node.endpoint()));
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "check canceled");
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(openHandleCount(), handlesBefore);  // the UDP socket and any wakeup handles are closed
}

}  // namespace
}  // namespace halvirvpn::tunnel
