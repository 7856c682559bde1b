// netstack-flood: a node-side TCP instance whose forwarder accepts every SYN
// (256 attempts in flight, as on a node), flooded with SYNs that are never
// answered, while one other client dials it again and again. Prints the
// other client's connection times.
//
//   netstack-flood [--flooders N] [--rate SYNS_PER_SECOND] [--dials N] [--limit SECONDS]
//
// The flooders use N addresses of their own; their SYN-ACKs go nowhere. Each
// dial of the other client is given --limit seconds; one that runs out counts
// as failed. Everything stays inside the process.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/tcp.h"
#include "netstack/wire/bytes.h"
#include "platform/worker_pool.h"

namespace halvirvpn::netstack::tool {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::size_t kInFlight = 256;
constexpr std::size_t kHandshakeStackBytes = 256 * 1024;
constexpr std::chrono::milliseconds kIdleWorkerLifetime = 2s;
const base::Ipv4Address kClient(240, 0, 1, 1);
const base::Ipv4Endpoint kTarget{base::Ipv4Address(240, 0, 2, 1), 443};

struct Args {
  unsigned flooders = 1;
  unsigned rate = 2000;
  unsigned dials = 10;
  unsigned limitSeconds = 30;
};

Args parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    unsigned value = 0;
    const std::string_view text = argv[i + 1];
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
      std::fprintf(stderr, "netstack-flood: bad number %s\n", argv[i + 1]);
      std::exit(2);
    }
    if (name == "--flooders") args.flooders = value;
    else if (name == "--rate") args.rate = value;
    else if (name == "--dials") args.dials = value;
    else if (name == "--limit") args.limitSeconds = value;
    else {
      std::fprintf(stderr, "netstack-flood: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return args;
}

// One direction of the in-memory path: packets queued by the sender and
// handed to the receiving instance on a thread of their own.
class Path final : public NetworkLayer {
 public:
  // Only packets to `reach` are carried; the rest (to the flooders) vanish.
  explicit Path(base::Ipv4Address reach) : reach_(reach) {}
  ~Path() override { stop(); }

  void start(TransportProtocol& peer) {
    worker_ = std::thread([this, &peer] {
      while (auto packet = queue_.pop())
        peer.deliver(base::Ipv4Address(wire::load32(&(*packet)[0])), base::Ipv4Address(wire::load32(&(*packet)[4])),
                     std::span(*packet).subspan(8));
    });
  }
  void stop() {
    queue_.close();
    if (worker_.joinable()) worker_.join();
  }

  void send(base::Ipv4Address src, base::Ipv4Address dst, std::uint8_t, std::span<const std::byte> header,
            std::span<const std::byte> data) override {
    if (reach_.value() != 0 && dst != reach_) return;
    std::vector<std::byte> packet(8 + header.size() + data.size());
    wire::store32(&packet[0], src.value());
    wire::store32(&packet[4], dst.value());
    std::copy(header.begin(), header.end(), packet.begin() + 8);
    std::copy(data.begin(), data.end(), packet.begin() + 8 + std::ptrdiff_t(header.size()));
    queue_.tryPush(std::move(packet));
  }
  std::size_t maxTransportSize() const override { return 1460; }

 private:
  base::Ipv4Address reach_;
  base::BoundedQueue<std::vector<std::byte>> queue_{4096};
  std::thread worker_;
};

// SYNs from `flooders` addresses at `rate` per second until `stop`.
void flood(tcp::TcpProtocol& node, unsigned flooders, unsigned rate, const std::atomic<bool>& stop) {
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1u));
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; !stop; ++n) {
    const base::Ipv4Address from(0xf0000300u + n % flooders + 1);
    tcp::SegmentHeader syn{.srcPort = std::uint16_t(1024 + (n / flooders) % 60000), .dstPort = kTarget.port,
                           .seq = n * 7919u, .flags = tcp::kFlagSyn, .window = 0xffff};
    syn.options.mss = 1460;
    std::array<std::byte, tcp::kMaxHeaderSize> header;
    const std::size_t size = tcp::buildHeader(header, syn, from, kTarget.address, {});
    node.deliver(from, kTarget.address, std::span(header.data(), size));
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

int run(const Args& args) {
  // One worker per attempt in flight, as the node's pool has one per flow.
  platform::WorkerPool handshakes(
      {.maxWorkers = kInFlight, .stackBytes = kHandshakeStackBytes, .idleTimeout = kIdleWorkerLifetime});
  Path toNode(base::Ipv4Address{}), toClient(kClient);
  tcp::TcpProtocol node(toClient, {});
  tcp::TcpProtocol client(toNode, {});
  toNode.start(node);
  toClient.start(client);
  // Answered as a node does once its outbound dial succeeded: by completing
  // the handshake on a worker, off the receive path that runs the handler.
  // The stream is closed at once; only the handshake counts.
  node.setForwarder(0, kInFlight, [&handshakes](std::unique_ptr<tcp::ForwarderRequest> request) {
    // std::function must be copyable, so the request travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<tcp::ForwarderRequest>>(std::move(request));
    handshakes.trySubmit([box] {
      if (auto stream = (*box)->createEndpoint(); stream.ok()) (*stream)->close();
    });
  });

  std::atomic<bool> stop = false;
  std::thread flooding;
  if (args.flooders > 0) {
    flooding = std::thread([&] { flood(node, args.flooders, args.rate, stop); });
    std::this_thread::sleep_for(2s);  // let the flood fill the table first
  }
  std::vector<double> times;
  unsigned failed = 0;
  for (unsigned i = 0; i < args.dials; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(args.limitSeconds));
    auto stream = client.connect(ctx, kClient, kTarget);
    const double ms = Millis(std::chrono::steady_clock::now() - start).count();
    if (stream.ok()) {
      times.push_back(ms);
      (*stream)->close();
    } else {
      ++failed;
    }
    std::printf("dial %u: %s after %.0f ms\n", i + 1, stream.ok() ? "connected" : "failed", ms);
    std::fflush(stdout);
  }
  stop = true;
  if (flooding.joinable()) flooding.join();
  std::sort(times.begin(), times.end());
  if (times.empty())
    std::printf("flooders=%u rate=%u: %u of %u dials failed within %u s\n", args.flooders, args.rate, failed,
                args.dials, args.limitSeconds);
  else
    std::printf("flooders=%u rate=%u: connected %zu of %u, min %.0f ms, median %.0f ms, max %.0f ms\n",
                args.flooders, args.rate, times.size(), args.dials, times.front(), times[times.size() / 2],
                times.back());
  toNode.stop();
  toClient.stop();
  client.close();
  node.close();  // ends the handshakes still waiting
  handshakes.stop();
  return 0;
}

}  // namespace
}  // namespace halvirvpn::netstack::tool

int main(int argc, char** argv) { return halvirvpn::netstack::tool::run(halvirvpn::netstack::tool::parse(argc, argv)); }
