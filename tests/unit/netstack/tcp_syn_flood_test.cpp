// The forwarder under SYNs that are never answered: other clients still get
// their connections, and the handler answers on the receive path. How a
// handshake gives up, in virtual time, is in tcp_tcb_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netstack/tcp/segment.h"
#include "tcp_pair.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;
using testing::kClientAddress;
using testing::kServer;

// Flooders live from here up; nothing that is sent to them arrives.
const base::Ipv4Address kFirstFlooder(240, 0, 0, 64);
// Longer than a forwarded handshake may wait, far shorter than the SYN retry
// schedule.
constexpr auto kDialBound = 20s;

bool isFlooder(base::Ipv4Address a) { return a >= kFirstFlooder; }

void sendSyn(TcpProtocol& server, base::Ipv4Address from, std::uint16_t port) {
  SegmentHeader syn{.srcPort = port, .dstPort = kServer.port, .seq = 1000u * port, .flags = kFlagSyn, .window = 0xffff};
  syn.options.mss = 1400;
  std::array<std::byte, kMaxHeaderSize> header;
  const std::size_t size = buildHeader(header, syn, from, kServer.address, {});
  server.deliver(from, kServer.address, std::span(header.data(), size));
}

// What the server's handler saw of the flooders' requests.
class FloodLog {
 public:
  void entered() {
    std::lock_guard lock(mu_);
    maxInside_ = std::max(maxInside_, ++inside_);
  }
  void left() {
    std::lock_guard lock(mu_);
    --inside_;
  }
  std::size_t maxInside() {
    std::lock_guard lock(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::size_t inside_ = 0, maxInside_ = 0;
};

// A server that completes every handshake, as a node does once its outbound
// dial has succeeded, and a client that dials it. Like a node, the handler
// hands each request on: a handshake that is never completed holds a worker
// of the test's for a while, never the receive path.
struct FloodedPair {
  explicit FloodedPair(std::size_t maxInFlight) : workers(maxInFlight) {
    pair.link.setSilent(isFlooder);
    pair.server.setForwarder(0, maxInFlight, workers.handler([this](std::unique_ptr<ForwarderRequest> request) {
      complete(*request);
    }));
  }
  ~FloodedPair() {
    pair.server.close();  // ends the handshakes still waiting
    workers.stop();
  }

  void complete(ForwarderRequest& request) {
    const bool flooder = isFlooder(request.id().remote.address);
    if (flooder) log.entered();
    auto stream = request.createEndpoint();
    if (flooder)
      log.left();
    else if (stream.ok())
      pair.accepted.push(std::move(*stream));
  }
  // Dials within kDialBound; true when the server side was accepted too.
  bool dial() {
    auto stream =
        pair.client.connect(base::Context::withTimeout(base::Context::background(), kDialBound), kClientAddress, kServer);
    if (!stream.ok()) {
      ADD_FAILURE() << stream.error().message();
      return false;
    }
    return pair.accepted.popUntil(base::Clock::now() + kDialBound).has_value();
  }

  FloodLog log;
  testing::TcpPair pair;
  testing::HandshakeWorkers workers;
};

class FloodingClients : public ::testing::TestWithParam<std::uint32_t> {};

// Addresses sending SYNs without pause never answer a SYN-ACK: one holds no
// more than a quarter of the table, several together never all of it, and
// another client connects meanwhile.
TEST_P(FloodingClients, LeaveRoomForOthers) {
  constexpr std::size_t kInFlight = 8;  // a quarter: two
  const std::uint32_t flooders = GetParam();
  FloodedPair flooded(kInFlight);
  auto flood = [&](std::uint32_t n) {
    sendSyn(flooded.pair.server, base::Ipv4Address(kFirstFlooder.value() + n % flooders), std::uint16_t(1000 + n));
  };
  // Enough SYNs to fill the whole table, then more without pause.
  std::uint32_t n = 0;
  for (; n < 4 * kInFlight; ++n) flood(n);
  std::atomic<bool> flooding = true;
  std::thread flooder([&, n]() mutable {
    for (; flooding; ++n) {
      flood(n);
      std::this_thread::sleep_for(1ms);  // the flood's pace
    }
  });
  const bool dialed = flooded.dial() && flooded.dial() && flooded.dial();
  flooding = false;
  flooder.join();
  EXPECT_TRUE(dialed);
  EXPECT_LT(flooded.log.maxInside(), kInFlight);
  if (flooders == 1) {
    EXPECT_EQ(flooded.log.maxInside(), kInFlight / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(TcpSynFlood, FloodingClients, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_addresses"; });

// The handler runs on the thread that delivers the SYN, with no worker in
// between, and may answer there: a reset given inline frees the request's
// slot at once, so a flood that is refused never fills the table, while
// requests the handler keeps hold their slots until they are answered.
TEST(TcpSynFlood, HandlerRunsOnTheReceivePath) {
  constexpr std::size_t kInFlight = 8;
  std::mutex mu;
  std::vector<std::thread::id> callers;
  std::vector<std::unique_ptr<ForwarderRequest>> kept;
  bool keep = false;
  testing::TcpPair pair;
  pair.link.setSilent(isFlooder);
  pair.server.setForwarder(0, kInFlight, [&](std::unique_ptr<ForwarderRequest> request) {
    std::unique_lock lock(mu);
    callers.push_back(std::this_thread::get_id());
    if (keep) return kept.push_back(std::move(request));
    lock.unlock();
    request->reset();
  });
  auto flood = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) sendSyn(pair.server, base::Ipv4Address(kFirstFlooder.value() + i), 1000);
  };
  flood(0, 3 * kInFlight);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(callers.size(), 3 * kInFlight) << "every refused SYN reached the handler before delivery returned";
    keep = true;
  }
  flood(3 * kInFlight, 6 * kInFlight);
  std::lock_guard lock(mu);
  EXPECT_EQ(kept.size(), kInFlight);
  EXPECT_EQ(callers.size(), 4 * kInFlight);
  EXPECT_EQ(std::count(callers.begin(), callers.end(), std::this_thread::get_id()), std::ptrdiff_t(callers.size()));
  kept.clear();
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
