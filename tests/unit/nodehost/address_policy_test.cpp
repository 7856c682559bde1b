// Which destinations a node forwards to, and the host dialers behind the
// default policy.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "http/url.h"
#include "nodehost/address_policy.h"
#include "platform/dial.h"
#include "support/base_temp_env.h"
#include "support/test_socket.h"
#include "loopback_listener.h"
#ifdef __linux__
#include <unistd.h>

#include "support/blocked_thread.h"
#endif

namespace halvirvpn::nodehost {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
namespace sock = halvirvpn::testing;

using Addresses = std::vector<base::Ipv4Address>;

// The default policy on a host with no address of its own.
NodeForwardPolicy policyOnHost() {
  // Both the fixed list and the interface list are empty, so a refusal by this policy comes from
  // the address ranges alone.
  return defaultNodeForwardPolicy(
      std::make_shared<HostAddresses>(Addresses{}, [] { return base::Result<Addresses>(Addresses{}); }));
}

TEST(AddressPolicy, PublicInternetIPv4) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},          {"::ffff:8.8.8.8", true},
      {"0.1.2.3", true},          {"240.0.0.1", true},        {"100.128.0.1", true},
      {"198.20.0.1", true},       {"192.0.3.1", true},        {"100.63.255.255", true},
      {"2001:db8::1", false},     {"::1", false},             {"::ffff:10.0.0.1", false},
      {"::8.8.8.8", false},       {"10.1.2.3", false},        {"172.31.255.255", false},
      {"192.168.0.1", false},     {"127.0.0.1", false},       {"169.254.1.1", false},
      {"224.0.0.251", false},     {"239.1.1.1", false},       {"0.0.0.0", false},
      {"255.255.255.255", false}, {"100.64.0.1", false},      {"100.127.255.255", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"192.0.0.8", false},
      {"192.0.2.1", false},       {"198.51.100.1", false},    {"203.0.113.1", false},
  };
  for (const auto& c : cases) {
    const auto address = base::IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(isPublicInternetIPv4(*address), c.allowed) << c.address;
  }
  // Ties the policy to the predicate tested above, for one allowed address.
  EXPECT_EQ(policyOnHost().allowTarget(*base::IpAddress::parse("8.8.8.8")), true);
}

// The host's own addresses are refused like private ones: the fixed ones it
// is known by, and its interfaces' as last read.
TEST(AddressPolicy, HostsOwnAddressesAreRefused) {
  Addresses interfaces = {base::Ipv4Address(127, 0, 0, 1), base::Ipv4Address(240, 0, 2, 1)};
  bool readable = true;
  // The reader captures `interfaces` and `readable` by reference, so assigning to them below
  // changes what the next read returns, not what the policy already holds.
  auto host = std::make_shared<HostAddresses>(Addresses{base::Ipv4Address(240, 0, 1, 1)}, [&]() -> base::Result<Addresses> {
    if (!readable) return base::Error("no interfaces");
    return interfaces;
  });
  const NodeForwardPolicy policy = defaultNodeForwardPolicy(host);
  auto allowed = [&](const char* address) { return policy.allowTarget(*base::IpAddress::parse(address)); };
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"240.0.1.1", false}, {"240.0.2.1", false}, {"::ffff:240.0.2.1", false},
      {"240.0.2.2", true},  {"8.8.8.8", true},    {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.address), c.allowed) << c.address;

  interfaces = {base::Ipv4Address(240, 0, 9, 9)};
  EXPECT_TRUE(allowed("240.0.9.9")) << "read again only when refreshed";
  policy.refresh();
  EXPECT_FALSE(allowed("240.0.9.9"));
  EXPECT_TRUE(allowed("240.0.2.1"));
  EXPECT_FALSE(allowed("240.0.1.1"));

  // From here the reader returns an error. If a failed read emptied the list, the node would start
  // forwarding to its own interfaces.
  readable = false;
  policy.refresh();
  EXPECT_FALSE(allowed("240.0.9.9")) << "an unreadable host keeps its last list";
}

// A port that neither accepts nor refuses: the accept queue is full, so the
// kernel drops further SYNs and the connecting side keeps retrying.
class Blackhole {
 public:
  // The listener has a backlog of 0 and nothing accepts from it, so this one finished connection
  // stays in the accept queue and fills it.
  Blackhole() {
    auto filler = platform::dialTcp(base::Context::background(), listener_.endpoint(), 5s);
    EXPECT_TRUE(filler.ok());
    if (filler) filler_ = std::move(*filler);
  }
  base::Ipv4Endpoint endpoint() const { return listener_.endpoint(); }

 private:
  Listener listener_{0};
  // Held for the whole life of the object, so that its place in the queue stays taken.
  std::unique_ptr<base::StreamConnection> filler_;
};

#ifdef __linux__
// True once a socket of this process is in SYN-SENT towards `port`.
bool connectInProgress(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first row holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned remotePort = 0, state = 0;
    char remote[16];
    // Fields marked with * are skipped and not counted, so a full match returns 3: remote address,
    // remote port and state. Ports are in hex, so 8080 reads as 1F90, and state 2 is SYN-SENT. The
    // width of 8 keeps the address within `remote`.
    if (std::sscanf(line.c_str(), "%*d: %*8s:%*4X %8s:%4X %2X", remote, &remotePort, &state) == 3 &&
        remotePort == port && state == 2) {
      return true;
    }
  }
  return false;
}
#endif

// The endpoint is returned by value before the local listener is destroyed. The port was just in
// use by this test, so it is a valid one, and a connect to it is then refused by the kernel.
base::Ipv4Endpoint closedPort() {
  Listener listener(1);
  return listener.endpoint();  // closed again when the listener goes
}

TEST(HostDial, RefusedPortFailsAtOnce) {
  // The target is on loopback, which allowTarget refuses, yet the error is the kernel's refusal:
  // dialTCP does not apply the address rules itself, so a caller has to ask allowTarget first.
  auto conn = policyOnHost().dialTCP(base::Context::background(), closedPort());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "connection refused");
  EXPECT_EQ(conn.error().kind(), base::Error::Kind::Refused);
}

TEST(HostDial, SilentDestinationTimesOut) {
  Blackhole blackhole;
  // The context has no deadline here, so the 300ms argument is what ends the dial.
  auto conn = platform::dialTcp(base::Context::background(), blackhole.endpoint(), 300ms);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), base::kTimeoutMessage);
  EXPECT_EQ(conn.error().kind(), base::Error::Kind::TimedOut);

  // The default policy's dial ends with its caller's deadline.
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  // Here the limit comes from the context instead, and the caller must get the same message and
  // kind as from the timeout argument.
  conn = policyOnHost().dialTCP(ctx, blackhole.endpoint());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), base::kTimeoutMessage);
  EXPECT_EQ(conn.error().kind(), base::Error::Kind::TimedOut);
}

#ifdef __linux__
// Watches the kernel's view of this process (/proc).
TEST(HostDial, CancellationEndsDial) {
  Blackhole blackhole;
  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelling before the connect has started would test only the early check that the second dial
  // below covers, so the thread first waits for the kernel to show the SYN-SENT state.
  std::thread canceller([&] {
    while (!connectInProgress(blackhole.endpoint().port)) std::this_thread::sleep_for(5ms);
    ctx->cancel();
  });
  auto conn = policyOnHost().dialTCP(ctx, blackhole.endpoint());
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), base::kCanceledMessage);
  EXPECT_EQ(conn.error().kind(), base::Error::Kind::Canceled);

  // The context stays cancelled, so a new dial with it must fail in the same way.
  conn = policyOnHost().dialTCP(ctx, blackhole.endpoint());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), base::kCanceledMessage);
  EXPECT_EQ(conn.error().kind(), base::Error::Kind::Canceled);
}
#endif

// Returns a view, so the text has to outlive its use; the literals passed here do. The terminating
// null is not part of it.
std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text)); }
std::string text(std::span<const std::byte> data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

TEST(HostDial, StreamCarriesBytesHalfClosesAndTimesOut) {
  Listener listener(4);
  auto conn = platform::dialTcp(base::Context::background(), listener.endpoint(), 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const sock::Socket peer = sock::acceptConnection(listener.socket());
  ASSERT_NE(peer, sock::kNoSocket);
  EXPECT_EQ((*conn)->remoteEndpoint(), listener.endpoint());

  ASSERT_TRUE((*conn)->write(bytes("ping")).ok());
  ASSERT_TRUE((*conn)->closeWrite().ok());
  std::array<char, 16> received{};
  // Asks for 16 bytes but gets 4: the half-close ends the stream, and without it this call would
  // go on waiting for the rest.
  EXPECT_EQ(sock::receiveExactly(peer, received.data(), received.size()), 4);  // then the end of stream
  EXPECT_EQ(std::string_view(received.data(), 4), "ping");

  std::array<std::byte, 16> buffer;
  (*conn)->setReadDeadline(base::Clock::now() + 50ms);
  // The peer has sent nothing yet, so only the deadline can end this read. The stream must survive
  // it, since the reads below use the same connection.
  auto n = (*conn)->read(buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), base::kTimeoutMessage);

  (*conn)->setReadDeadline(std::nullopt);
  ASSERT_EQ(sock::sendSome(peer, "pong", 4), 4);
  // Ends the peer's direction, which the loop below sees as a read of 0 bytes.
  sock::shutdownWrite(peer);
  std::string got;
  while (true) {
    // TCP keeps no message boundaries, so "pong" may arrive in several reads and is collected
    // until the end of stream.
    n = (*conn)->read(buffer);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got += text(std::span(buffer).first(*n));
  }
  EXPECT_EQ(got, "pong");
  sock::closeSocket(peer);
}

#ifdef __linux__
// Watches the kernel's view of this process (/proc).
TEST(HostDial, CloseWakesBlockedReads) {
  using halvirvpn::testing::waitUntilBlocked;
  Listener listener(4);
  auto stream = platform::dialTcp(base::Context::background(), listener.endpoint(), 5s);
  ASSERT_TRUE(stream.ok());
  // A UDP socket needs no receiver to connect, so the TCP listener's endpoint serves as an
  // address; nothing ever answers and the read blocks.
  auto datagrams = platform::dialUdp(base::Context::background(), listener.endpoint());
  ASSERT_TRUE(datagrams.ok());

  std::array<std::byte, 16> a, b;
  // Both start as successes, so the checks at the end pass only if the reads really stored an
  // error.
  base::Result<std::size_t> streamRead = std::size_t{0}, datagramRead = std::size_t{0};
  // Zero means that the thread has not yet published its id.
  std::atomic<pid_t> tids[2] = {0, 0};
  std::thread readers[] = {std::thread([&] {
                             tids[0] = halvirvpn::testing::currentThreadId();
                             streamRead = (*stream)->read(a);
                           }),
                           std::thread([&] {
                             tids[1] = halvirvpn::testing::currentThreadId();
                             datagramRead = (*datagrams)->read(b);
                           })};
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    // The closes must meet reads that are already blocked in the kernel, not reads that start
    // afterwards on a closed connection.
    waitUntilBlocked(tid.load());
  }
  (*stream)->close();
  (*datagrams)->close();
  // The results are plain variables written by the threads, so they may be looked at only after
  // the joins.
  for (auto& t : readers) t.join();
  ASSERT_FALSE(streamRead.ok());
  EXPECT_EQ(streamRead.error().message(), base::kClosedMessage);
  ASSERT_FALSE(datagramRead.ok());
  EXPECT_EQ(datagramRead.error().message(), base::kClosedMessage);
  (*stream)->close();  // twice is fine
}
#endif

TEST(HostDial, DatagramsBothWaysLongOnesCut) {
  std::uint16_t port = 0;
  // Port 0 lets the system choose one; bindUdp stores it in `port`, which the endpoint below
  // needs.
  const sock::Socket server = sock::bindUdp(port);
  ASSERT_NE(server, sock::kNoSocket);
  const base::Ipv4Endpoint endpoint{base::Ipv4Address(127, 0, 0, 1), port};

  auto conn = policyOnHost().dialUDP(base::Context::background(), endpoint);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->remoteEndpoint(), endpoint);
  ASSERT_TRUE((*conn)->write(bytes("query")).ok());
  std::array<char, 64> received;
  base::Ipv4Endpoint from;
  // `from` receives the sender's address, which is where the answers have to go.
  ASSERT_EQ(sock::receiveFrom(server, received.data(), received.size(), from), 5);
  EXPECT_EQ(std::string_view(received.data(), 5), "query");

  const std::string answer(100, 'x');
  ASSERT_EQ(sock::sendTo(server, answer.data(), answer.size(), from), 100);
  // Sent before the first read, so that "end" is already waiting: the second read must return it
  // and not the other 90 bytes of the long datagram.
  ASSERT_EQ(sock::sendTo(server, "end", 3, from), 3);
  std::array<std::byte, 10> small;
  auto n = (*conn)->read(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, small.size());  // the rest of that datagram is gone
  n = (*conn)->read(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(text(std::span(small).first(*n)), "end");

  (*conn)->setReadDeadline(base::Clock::now() + 50ms);
  n = (*conn)->read(small);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), base::kTimeoutMessage);
  sock::closeSocket(server);
}

// Discovery asks the default echo service, through the environment's proxy
// when one is set: a proxy that hangs up shows where it went.
TEST(PublicAddressDiscovery, AsksTheDefaultEchoServiceThroughTheProxy) {
  Listener proxy(4);
  std::string request;
  std::thread serving([&] {
    const sock::Socket peer = sock::acceptConnection(proxy.socket());
    ASSERT_NE(peer, sock::kNoSocket);
    std::array<char, 512> buffer;
    // The search runs over all bytes collected so far, so a blank line split between two receives
    // is still found. A hang-up or an error ends the loop too.
    for (long n; request.find("\r\n\r\n") == std::string::npos &&
                 (n = sock::receiveSome(peer, buffer.data(), buffer.size())) > 0;) {
      request.append(buffer.data(), std::size_t(n));
    }
    sock::closeSocket(peer);
  });
  const std::string proxyUrl = "http://" + proxy.endpoint().toString();
  // A placeholder with a message of its own, so it cannot be mistaken for the failure expected
  // below.
  base::Result<base::Ipv4Address> address = base::Error("not asked");
  {
    // The variable is set only for this block, so it does not reach later tests.
    const sock::ScopedEnv viaProxy("HTTPS_PROXY", proxyUrl);
    address = discoverPublicIPv4(base::Context::background());
  }
  // `request` is written by the serving thread, so it is read only after the join.
  serving.join();
  ASSERT_FALSE(address.ok());
  EXPECT_EQ(address.error().message(), "egress check request failed");
  const auto url = http::Url::parse(base::settings::kDefaultProbeUrl);
  ASSERT_TRUE(url);
  // For an https target the client asks the proxy for a tunnel, so the request line names only the
  // host and port.
  EXPECT_TRUE(request.starts_with("CONNECT " + url->host + ":443 ")) << request;
}

}  // namespace
}  // namespace halvirvpn::nodehost
