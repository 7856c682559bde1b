// The forwarder under SYNs that are never answered: other clients still get
// their connections. How a handshake gives up, in virtual time, is in
// tcp_tcb_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netstack/tcp/forwarder.h"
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
// hands each request to a thread of its own: a handshake that is never
// completed holds that thread for a while, not one of the forwarder's.
struct FloodedPair {
  explicit FloodedPair(std::size_t maxInFlight) {
    pair.link.setSilent(isFlooder);
    pair.server.setForwarder(0, maxInFlight, [this](std::unique_ptr<ForwarderRequest> request) {
      std::lock_guard lock(handshakesMu);
      handshakes.emplace_back([this, request = std::move(request)] { complete(*request); });
    });
  }
  ~FloodedPair() {
    pair.server.close();  // ends the handshakes still waiting
    std::lock_guard lock(handshakesMu);
    for (std::thread& t : handshakes) t.join();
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
  std::mutex handshakesMu;
  std::vector<std::thread> handshakes;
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

// Handlers that let their request go and run on: no more than the
// forwarder's few workers run at once, requests wait their turn in the queue
// up to the in-flight limit, and SYNs beyond it are dropped.
TEST(TcpSynFlood, HandlersShareAFewWorkers) {
  constexpr std::size_t kInFlight = 8;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t calls = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::TcpPair pair;
  pair.link.setSilent(isFlooder);
  pair.server.setForwarder(0, kInFlight, [&](std::unique_ptr<ForwarderRequest> request) {
    request->reset();
    request.reset();  // its in-flight slot is free again
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    changed.notify_all();
    released.wait();
  });
  auto flood = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) sendSyn(pair.server, base::Ipv4Address(kFirstFlooder.value() + i), 1000);
  };
  flood(0, kForwarderWorkers);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, kDialBound, [&] { return calls == kForwarderWorkers; }));
  }
  // Every worker is held: these wait in the queue, as far as the limit allows.
  flood(kForwarderWorkers, kForwarderWorkers + 3 * kInFlight);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, kForwarderWorkers);
  }
  release.set_value();
  pair.server.close();  // joins the workers once the queue has run
  EXPECT_EQ(calls, kForwarderWorkers + kInFlight);
}

}  // namespace
}  // namespace halvirvpn::netstack::tcp
