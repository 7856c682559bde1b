/*
 * Checks the egress probe against an HTTPS echo service on loopback: which reply bodies yield an
 * address and which error text a failure gives. ProbeTest starts a new service for each test;
 * sayPath asks it for a chosen body, probeResponse fetches and parses the reply, and outcome
 * flattens the result into one comparable string. Where a test needs another host name, a dial
 * hook leads to the loopback port while the URL and certificate checks still see that name.
 * dialed_ records the attempts, so a test can also prove that none was made.
 */
#include "tunnel/probe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "unit/tunnel/probe_fixture.h"

namespace halvirvpn::tunnel {
namespace {

using testing::EchoService;
using testing::LoopbackConnection;

constexpr std::string_view kNotPublic = "egress check did not return a public IPv4 address";
constexpr std::string_view kTooLarge = "egress check response is too large";
constexpr std::string_view kBadStatus = "egress check returned an unexpected HTTP status";

// Percent-encodes a body for the echo service's /say path.
std::string sayPath(std::string_view body) {
  std::string path = "/say?b=";
  // The unsigned type keeps bytes above 0x7f positive, so 0xff becomes "%FF". Encoding every byte
  // lets spaces, line breaks and UTF-8 text travel in the URL.
  for (unsigned char c : body) path += fmt::format("%{:02X}", c);
  return path;
}

struct Case {
  std::string body;
  std::string expected;  // the address, or the error message
};

// The echo service and a client that reaches it whatever host a URL names,
// the way the tunnel's dialer reaches the echo service behind a node.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : echo_({"echo.test", base::settings::kSecondEchoHost}) {}

  // Done here and not in the constructor because a failed ASSERT in SetUp skips the test body.
  void SetUp() override { ASSERT_TRUE(echo_.running()) << "echo service did not start"; }

  // The hook holds this, so a client using it must not outlive the fixture. The host is recorded
  // before connecting, so a failed attempt is counted too.
  http::DialHook loopbackDial() {
    return [this](const base::ContextPtr&, const std::string& host, std::uint16_t port)
               -> base::Result<std::unique_ptr<base::StreamConnection>> {
      dialed_.push_back(fmt::format("{}:{}", host, port));
      auto connection = LoopbackConnection::connectTo(echo_.port());
      if (!connection) return base::refusedError();
      return connection;
    };
  }

  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, echo_.port(), path);
  }

  static std::string outcome(const base::Result<base::Ipv4Address>& result) {
    return result.ok() ? result->toString() : result.error().message();
  }

  EchoService echo_;
  std::vector<std::string> dialed_;
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(ProbeTest, PlainEchoReplies) {
  // The address has 11 characters, so this body is exactly 64 bytes. One more space is refused as
  // too large, which shows that the limit counts raw bytes before white space is trimmed.
  const std::string padded64 = "203.0.113.9" + std::string(64 - 11, ' ');
  const std::vector<Case> cases = {
      {"203.0.113.9\n", "203.0.113.9"},
      {" \t198.18.0.1\r\n", "198.18.0.1"},  // looser than the node's policy on purpose
      {"100.64.0.1", "100.64.0.1"},
      {"\u3000203.0.113.9\u00a0\u2029", "203.0.113.9"},  // white space beyond ASCII is trimmed too
      {"\xff" "203.0.113.9", std::string(kNotPublic)},
      {padded64, "203.0.113.9"},
      {padded64 + " ", std::string(kTooLarge)},
      {"10.0.0.1", std::string(kNotPublic)},
      {"127.0.0.1", std::string(kNotPublic)},
      {"172.31.255.255", std::string(kNotPublic)},
      {"192.168.1.1", std::string(kNotPublic)},
      {"169.254.1.1", std::string(kNotPublic)},
      {"224.0.0.1", std::string(kNotPublic)},
      {"255.255.255.255", std::string(kNotPublic)},
      {"0.0.0.0", std::string(kNotPublic)},
      {"2001:db8::1", std::string(kNotPublic)},
      {"::ffff:203.0.113.9", std::string(kNotPublic)},
      {"203.0.113.09", std::string(kNotPublic)},
      {"", std::string(kNotPublic)},
      {"当前 IP：203.0.113.9  来自于：x", std::string(kNotPublic)},  // only the second service speaks that form
  };
  auto client = newProbeClient();
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(probeResponse(ctx_, *client, url("127.0.0.1", sayPath(c.body)))), c.expected)
        << "body: " << c.body;
  }
}

// This service's form needs two blanks before the marker and some text after it on the same line;
// a final line break is allowed. A bare address, good enough for other hosts, is refused here.
TEST_F(ProbeTest, SecondEchoServiceReplies) {
  const std::string prefix = "当前 IP：203.0.113.9  来自于：";
  // size() counts UTF-8 bytes, not characters, so the body is exactly 256 bytes, the larger limit
  // that applies to this host. One byte more is too large.
  const std::string fill256 = prefix + std::string(256 - prefix.size(), 'x');
  const std::vector<Case> cases = {
      {prefix + "测试网络\n", "203.0.113.9"},
      {"当前 IP： 203.0.113.9 \t  来自于：somewhere", "203.0.113.9"},
      {fill256, "203.0.113.9"},
      {fill256 + "x", std::string(kTooLarge)},
      {"203.0.113.9", std::string(kNotPublic)},
      {"当前 IP：203.0.113.9 来自于：somewhere", std::string(kNotPublic)},  // one space before the marker
      {prefix, std::string(kNotPublic)},
      {prefix + "  \t", std::string(kNotPublic)},
      {prefix + "a\nb", std::string(kNotPublic)},
      {prefix + "a\rb", std::string(kNotPublic)},
      {"当前 IP：10.0.0.1  来自于：lan", std::string(kNotPublic)},
      {"IP：203.0.113.9  来自于：x", std::string(kNotPublic)},
  };
  // The host in the URL decides which reply form is expected, so the real name must be used; the
  // hook keeps the traffic on loopback.
  auto client = newProbeClient(loopbackDial());
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(probeResponse(ctx_, *client, url(base::settings::kSecondEchoHost, sayPath(c.body)))),
              c.expected)
        << "body: " << c.body;
  }
}

// A followed redirect would report the outcome of its target and not this message. 204 shows that
// a success code other than 200 is refused as well.
TEST_F(ProbeTest, StatusOtherThanOkFailsAndRedirectsAreNotFollowed) {
  auto client = newProbeClient();
  for (const char* status : {"301", "302", "204", "404", "500"}) {
    EXPECT_EQ(outcome(probeResponse(ctx_, *client, url("127.0.0.1", fmt::format("/status/{}", status)))), kBadStatus)
        << status;
  }
}

TEST_F(ProbeTest, RequestFailures) {
  auto client = newProbeClient();
  EXPECT_EQ(outcome(probeResponse(ctx_, *client, url("127.0.0.1", "/cut"))), "could not read egress check response");
  // Nothing listens on port 1 of loopback.
  EXPECT_EQ(outcome(probeResponse(ctx_, *client, "https://127.0.0.1:1/")), "egress check request failed");
  // The certificate does not name this host.
  auto anyHost = newProbeClient(loopbackDial());
  // The connection itself succeeds through the hook; it is the TLS handshake that fails and is
  // reported as a failed request.
  EXPECT_EQ(outcome(probeResponse(ctx_, *anyHost, url("other.test", "/"))), "egress check request failed");

  // A context that has already ended must give its own reason, not the general request failure. A
  // timeout of zero seconds has expired by the time of the call.
  auto canceled = base::Context::withCancel(ctx_);
  canceled->cancel();
  EXPECT_EQ(outcome(probeResponse(canceled, *client, url("127.0.0.1", "/"))), "check canceled");
  auto expired = base::Context::withTimeout(ctx_, std::chrono::seconds(0));
  EXPECT_EQ(outcome(probeResponse(expired, *client, url("127.0.0.1", "/"))), "check timed out");
}

TEST_F(ProbeTest, InvalidUrlFailsBeforeAnyConnection) {
  auto client = newProbeClient(loopbackDial());
  EXPECT_EQ(outcome(probeResponse(ctx_, *client, "http://127.0.0.1/")),
            "probe_url must be an HTTPS URL without userinfo or fragment");
  EXPECT_EQ(outcome(probeResponse(ctx_, *client, "https://[::1]/")), "probe_url must use an IPv4 address or hostname");
  EXPECT_TRUE(dialed_.empty());
}

// A dialer standing in for the tunnel: it sees the host name unresolved.
class LoopbackDialer final : public engine::Dialer {
 public:
  // seen is kept as a reference, so the vector must outlive the dialer.
  LoopbackDialer(std::uint16_t port, std::vector<std::string>& seen) : port_(port), seen_(seen) {}
  base::Result<std::unique_ptr<base::StreamConnection>> dial(const base::ContextPtr&, std::string_view network,
                                                             std::string_view host, std::uint16_t port) override {
    // The network is recorded too, which lets the test check that the probe asks for IPv4.
    seen_.push_back(fmt::format("{} {}:{}", network, host, port));
    auto connection = LoopbackConnection::connectTo(port_);
    if (!connection) return base::refusedError();
    return connection;
  }
  // Fails on purpose: a probe that looked the name up itself would not get its address.
  base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr&, std::string_view) override {
    return base::makeError("the probe leaves lookups to dial");
  }
  base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(base::Ipv4Endpoint) override {
    return base::makeError("the probe dials streams only");
  }

 private:
  std::uint16_t port_;
  std::vector<std::string>& seen_;
};

TEST_F(ProbeTest, ProbeDialsThroughTheTunnelByName) {
  LoopbackDialer dialer(echo_.port(), dialed_);
  EXPECT_EQ(outcome(probe(ctx_, dialer, url("echo.test", sayPath("203.0.113.77")))), "203.0.113.77");
  // Comparing the whole vector proves there was exactly one dial, with the name still unresolved.
  EXPECT_EQ(dialed_, std::vector<std::string>{fmt::format("tcp4 echo.test:{}", echo_.port())});

  EXPECT_EQ(outcome(probe(ctx_, dialer, "https://echo.test/#frag")),
            "probe_url must be an HTTPS URL without userinfo or fragment");
  // Still the one dial from the first probe, so the refused URL opened no connection.
  EXPECT_EQ(dialed_.size(), 1u);
}

}  // namespace
}  // namespace halvirvpn::tunnel
