// Two of our engines on loopback, each over an in-memory packet device, with
// a relay between them that can replay and mangle what it forwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "platform/udp.h"
#include "wireguard/crypto.h"
#include "wireguard/wireguard.h"

namespace halvirvpn::wireguard {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::byte>;
constexpr auto kWait = 10s;  // only to stop a broken test from hanging

// The "operating system" side of the engine: the test queues packets for the
// engine to send and collects the ones it delivers.
class PipeDevice final : public engine::PacketDevice {
 public:
  explicit PipeDevice(int mtu) : mtu_(mtu) { events_.tryPush(engine::DeviceEvent::Up); }
  base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    auto packet = outbound.pop();
    if (!packet) return engine::deviceClosedError();
    std::memcpy(buffers[0].data() + offset, packet->data(), packet->size());
    sizes[0] = packet->size();
    return std::size_t{1};
  }
  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) override {
    for (auto buffer : buffers) inbound.tryPush(Packet(buffer.begin() + offset, buffer.end()));
    return buffers.size();
  }
  base::Result<int> mtu() override { return mtu_; }
  base::Result<std::string> name() override { return std::string("pipe"); }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  base::Status close() override {
    ++closes;
    outbound.close();
    events_.close();
    return base::Status::success();
  }
  std::size_t batchSize() override { return 1; }
  std::size_t pendingPackets() override { return outbound.size(); }

  base::BoundedQueue<Packet> outbound{256};
  base::BoundedQueue<Packet> inbound{256};
  std::atomic<int> closes{0};

 private:
  int mtu_;
  base::BoundedQueue<engine::DeviceEvent> events_{4};
};

// A minimal IPv4 packet: header and a payload that names it.
Packet ipv4(const char* source, const char* destination, std::uint8_t tag, std::size_t payload = 40) {
  Packet p(20 + payload, std::byte{tag});
  p[0] = std::byte{0x45};
  p[2] = std::byte(p.size() >> 8);
  p[3] = std::byte(p.size() & 0xff);
  auto put = [&](std::size_t at, const char* text) {
    auto bytes = base::Ipv4Address::parse(text)->bytes();
    for (int i = 0; i < 4; ++i) p[at + i] = std::byte{bytes[i]};
  };
  put(12, source);
  put(16, destination);
  return p;
}

int tagOf(const Packet& packet) { return std::to_integer<int>(packet.back()); }

std::string hexKey(const Key& key) { return base::hexEncode({reinterpret_cast<const std::byte*>(key.data()), 32}); }
std::string hexKey(const PublicKey& key) { return base::hexEncode({reinterpret_cast<const std::byte*>(key.data()), 32}); }

std::string valueOf(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) at = text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return "";
  at = text.find('=', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// A value from one peer's lines of a get() report.
std::string peerValue(const std::string& text, const PublicKey& peer, const std::string& key) {
  const auto start = text.find("public_key=" + hexKey(peer) + "\n");
  if (start == std::string::npos) return "";
  const auto end = text.find("public_key=", start + 1);
  return valueOf(text.substr(start, end == std::string::npos ? std::string::npos : end - start), key);
}

struct Node {
  std::shared_ptr<PipeDevice> device;
  std::unique_ptr<engine::WireGuardEngine> engine;
  Key privateKey = generatePrivateKey();
  PublicKey publicKey = *publicKeyOf(privateKey);
  std::uint16_t port = 0;

  explicit Node(int mtu = 1420, EngineOptions options = {}) : device(std::make_shared<PipeDevice>(mtu)) {
    options.verbose = std::getenv("WG_VERBOSE") != nullptr;
    engine = std::move(*createEngine(device, options));
    EXPECT_TRUE(engine->set("private_key=" + hexKey(privateKey) + "\nlisten_port=0\n"));
    EXPECT_TRUE(engine->up());
    port = static_cast<std::uint16_t>(std::stoi(valueOf(*engine->get(), "listen_port")));
  }
};

// Forwards between one engine (whose datagrams come from `a`) and the other;
// keeps every transport datagram from a to b so the test can send them again,
// counts messages by type, can hold a's transport datagrams back and can make
// two initiations cross.
class Relay {
 public:
  explicit Relay(std::uint16_t aPort, std::uint16_t bPort)
      : socket_(std::move(*platform::UdpSocket::bind(0))), a_{base::Ipv4Address(127, 0, 0, 1), aPort},
        b_{base::Ipv4Address(127, 0, 0, 1), bPort} {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    socket_->wake();
    thread_.join();
  }
  std::uint16_t port() const { return socket_->localPort(); }
  // Messages of a type (1 initiation ... 4 transport) seen either way.
  int count(std::uint8_t type) const { return seen_[type].load(); }

  // Sends each recorded a-to-b datagram again, whole, cut short and with a flipped bit.
  void replayAndMangle() {
    std::lock_guard lock(mu_);
    for (Packet& datagram : recorded_) {
      Packet flipped = datagram;
      flipped.back() ^= std::byte{1};
      for (Packet* p : {&datagram, &flipped}) send(*p, b_);
      send(Packet(datagram.begin(), datagram.begin() + datagram.size() / 2), b_);
    }
  }

  // Keeps a's transport datagrams from b until release().
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Waits until at least one datagram is held.
  bool awaitHeld() {
    std::unique_lock lock(mu_);
    return heldChanged_.wait_for(lock, kWait, [&] { return !held_.empty(); });
  }
  // Forwards what was held, in order, from this one socket: b receives it
  // before anything the test makes any engine send afterwards.
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    for (const Packet& datagram : held_) send(datagram, b_);
    held_.clear();
  }

  // Holds the next initiation from each side until both are here, then
  // forwards both: each engine has sent its own before it sees the other's.
  void crossInitiations() {
    std::lock_guard lock(mu_);
    crossing_ = true;
  }

 private:
  void send(const Packet& datagram, const base::Ipv4Endpoint& to) {
    platform::UdpMessage m{std::span(const_cast<std::byte*>(datagram.data()), datagram.size()), 0, to};
    (void)socket_->send(std::span(&m, 1));
  }

  void run() {
    std::vector<Packet> buffers(platform::UdpSocket::kMaxBatch, Packet(2048));
    std::vector<platform::UdpMessage> messages(buffers.size());
    while (!stop_) {
      for (std::size_t i = 0; i < buffers.size(); ++i) messages[i].data = buffers[i];
      auto count = socket_->receive(messages);
      if (!count) return;
      for (std::size_t i = 0; i < *count; ++i) {
        auto& m = messages[i];
        Packet datagram(m.data.begin(), m.data.begin() + m.size);
        const auto type = std::to_integer<std::uint8_t>(datagram[0]);
        if (type < seen_.size()) ++seen_[type];
        const bool fromA = m.peer.port == a_.port;
        if (type == 1 && crossInitiations(fromA, datagram)) continue;
        if (fromA && type == 4) {
          std::lock_guard lock(mu_);
          if (holding_) {
            held_.push_back(std::move(datagram));
            heldChanged_.notify_all();
            continue;
          }
          recorded_.push_back(datagram);
        }
        send(datagram, fromA ? b_ : a_);
      }
    }
  }

  // True when the initiation is held (and sent on once its crossing partner is here).
  bool crossInitiations(bool fromA, Packet& initiation) {
    std::lock_guard lock(mu_);
    if (!crossing_) return false;
    heldInitiations_[fromA ? 0 : 1] = std::move(initiation);
    if (heldInitiations_[0].empty() || heldInitiations_[1].empty()) return true;
    crossing_ = false;
    send(heldInitiations_[0], b_);
    send(heldInitiations_[1], a_);
    return true;
  }

  std::unique_ptr<platform::UdpSocket> socket_;
  base::Ipv4Endpoint a_, b_;
  std::array<std::atomic<int>, 5> seen_{};
  std::mutex mu_;
  std::condition_variable heldChanged_;
  bool holding_ = false;
  std::vector<Packet> recorded_, held_;
  bool crossing_ = false;
  std::array<Packet, 2> heldInitiations_;  // a's, b's
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string peerText(const Node& peer, const std::string& allowed, std::uint16_t port, const Key* psk = nullptr) {
  std::string text = "public_key=" + hexKey(peer.publicKey) + "\n";
  if (psk) text += "preshared_key=" + hexKey(*psk) + "\n";
  if (port) text += "endpoint=127.0.0.1:" + std::to_string(port) + "\n";
  return text + "allowed_ip=" + allowed + "\n";
}

std::optional<Packet> receive(PipeDevice& device) { return device.inbound.popUntil(std::chrono::steady_clock::now() + kWait); }

TEST(Engine, TwoEnginesCarryPacketsBothWaysAndCount) {
  // Different MTUs: the larger side's full-size packets still get through.
  Node a(1420), b(1280);
  Key psk = generatePrivateKey();
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port, &psk)));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", 0, &psk)));

  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 1));
  auto got = receive(*b.device);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("10.0.0.1", "10.0.0.2", 1));

  // The responder learnt where the initiator is and answers there.
  b.device->outbound.push(ipv4("10.0.0.2", "10.0.0.1", 2, 1200));
  got = receive(*a.device);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("10.0.0.2", "10.0.0.1", 2, 1200));
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 6, 1400));
  got = receive(*b.device);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("10.0.0.1", "10.0.0.2", 6, 1400));

  // A peer may not send from an address outside its allowed IPs, and packets
  // to nobody's address go nowhere.
  a.device->outbound.push(ipv4("10.0.0.9", "10.0.0.2", 3));
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.77", 4));
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 5));
  got = receive(*b.device);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[25], std::byte{5});

  auto report = *a.engine->get();
  EXPECT_EQ(valueOf(report, "public_key"), hexKey(b.publicKey));
  EXPECT_EQ(valueOf(report, "preshared_key"), hexKey(psk));
  EXPECT_NE(valueOf(report, "last_handshake_time_sec"), "0");
  EXPECT_GT(std::stoull(valueOf(report, "tx_bytes")), 3 * 60u);
  EXPECT_GT(std::stoull(valueOf(report, "rx_bytes")), 1200u);
  EXPECT_EQ(valueOf(*b.engine->get(), "endpoint"), "127.0.0.1:" + std::to_string(a.port));
}

// A device that reads one packet at a time but says how many wait: the engine
// gathers them into socket batches, and every packet arrives once, in order.
TEST(Engine, PacketsWaitingOnTheDeviceGoOutInBatchesInOrder) {
  Node a, b;
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", 0)));
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 0));
  ASSERT_TRUE(receive(*b.device));  // the session is up

  constexpr int kPackets = 2 * int(platform::UdpSocket::kMaxBatch) + 3;
  for (int i = 1; i <= kPackets; ++i) a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", std::uint8_t(i)));
  for (int i = 1; i <= kPackets; ++i) {
    auto got = receive(*b.device);
    ASSERT_TRUE(got);
    ASSERT_EQ(tagOf(*got), i);
  }
}

TEST(Engine, ReplayedAndMangledDatagramsAreDropped) {
  Node a, b;
  Relay relay(a.port, b.port);
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", relay.port())));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", 0)));
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", tag));
    auto got = receive(*b.device);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[25], std::byte{tag});
  }
  relay.replayAndMangle();
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 9));
  auto got = receive(*b.device);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[25], std::byte{9}) << "a replayed packet was delivered";
}

// Both engines initiate at once and each gets the other's initiation before
// any response: each answers the other's and completes its own, so packets go
// both ways at once, with no handshake repeated.
TEST(Engine, CrossingHandshakesBothComplete) {
  Node a, b;
  Relay relay(a.port, b.port);
  relay.crossInitiations();
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", relay.port())));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", relay.port())));
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 1));
  b.device->outbound.push(ipv4("10.0.0.2", "10.0.0.1", 2));
  auto atB = receive(*b.device);
  auto atA = receive(*a.device);
  ASSERT_TRUE(atA && atB);
  EXPECT_EQ(tagOf(*atB), 1);
  EXPECT_EQ(tagOf(*atA), 2);
  EXPECT_EQ(relay.count(1), 2) << "a handshake was repeated";
  EXPECT_EQ(relay.count(2), 2);
}

TEST(Engine, ConfigurationChangesAreAtomicAndCloseIsFinal) {
  Node a, b;
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
  const std::string before = *a.engine->get();

  // A text with a bad line anywhere changes nothing.
  auto refused = a.engine->set("replace_peers=true\n" + peerText(b, "10.9.0.0/16", 0) + "allowed_ip=nonsense\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(*a.engine->get(), before);

  // A port that is taken is refused while up, and the engine keeps its port.
  auto taken = a.engine->set("listen_port=" + std::to_string(b.port) + "\n");
  EXPECT_FALSE(taken);
  EXPECT_EQ(valueOf(*a.engine->get(), "listen_port"), std::to_string(a.port));

  // replace_peers alone empties the table; removing an absent peer is fine.
  ASSERT_TRUE(a.engine->set("replace_peers=true\n"));
  EXPECT_EQ(valueOf(*a.engine->get(), "public_key"), "");
  ASSERT_TRUE(a.engine->set("public_key=" + hexKey(b.publicKey) + "\nremove=true\n"));

  a.engine->close();
  a.engine->close();
  EXPECT_EQ(a.device->closes.load(), 1);
  EXPECT_FALSE(a.engine->set("replace_peers=true\n"));
}

// A packet that carries its own number, so that no other can stand in for it.
Packet numbered(std::uint32_t n, const char* source = "10.0.0.1", const char* destination = "10.0.0.2") {
  Packet p = ipv4(source, destination, 0);
  std::memcpy(p.data() + 20, &n, sizeof(n));
  return p;
}

std::uint32_t numberOf(const Packet& packet) {
  std::uint32_t n = 0;
  std::memcpy(&n, packet.data() + 20, sizeof(n));
  return n;
}

// Every batch of two packets or more is split over three workers, on both
// sides: the hub's batches to its two clients and from them each carry both
// peers' packets, and each peer's must come out of the receiving device in
// the order they went in, none lost.
TEST(Engine, SplitBatchesKeepEachPeersPacketsInOrder) {
  const EngineOptions split{.cryptoWorkers = 3, .packetsPerChunk = 1};
  Node hub(1420, split), a(1420, split), c(1420, split);
  ASSERT_TRUE(hub.engine->set(peerText(a, "10.0.0.2/32", 0) + peerText(c, "10.0.0.3/32", 0)));
  struct Client {
    Node& node;
    const char* address;
  };
  const Client clients[] = {{a, "10.0.0.2"}, {c, "10.0.0.3"}};
  for (const Client& client : clients) {
    ASSERT_TRUE(client.node.engine->set(peerText(hub, "10.0.0.1/32", hub.port)));
    client.node.device->outbound.push(numbered(0, client.address, "10.0.0.1"));
    ASSERT_TRUE(receive(*hub.device));  // the session is up and the hub knows where the client is
  }

  // Bursts small enough that neither a device queue nor a socket buffer
  // drops anything, many of them so that batches are cut in many ways.
  constexpr std::uint32_t kBursts = 25, kBurst = 40;
  std::map<std::string, std::uint32_t> expected;  // per stream "from>to": the next number
  auto expectNext = [&](const Packet& got, const std::string& stream) {
    const std::uint32_t n = numberOf(got);
    ASSERT_EQ(n, expected[stream]) << "stream " << stream << " out of order";
    ++expected[stream];
  };
  for (const Client& client : clients) {
    expected[std::string("hub>") + client.address] = 1;
    expected[std::string(client.address) + ">hub"] = 1;
  }
  for (std::uint32_t burst = 0; burst < kBursts; ++burst) {
    for (std::uint32_t i = 1; i <= kBurst; ++i) {
      const std::uint32_t n = burst * kBurst + i;
      for (const Client& client : clients) {
        hub.device->outbound.push(numbered(n, "10.0.0.1", client.address));
        client.node.device->outbound.push(numbered(n, client.address, "10.0.0.1"));
      }
    }
    for (const Client& client : clients) {
      for (std::uint32_t i = 0; i < kBurst; ++i) {
        auto got = receive(*client.node.device);
        ASSERT_TRUE(got) << "lost on the way to " << client.address;
        expectNext(*got, std::string("hub>") + client.address);
      }
    }
    for (std::uint32_t i = 0; i < 2 * kBurst; ++i) {
      auto got = receive(*hub.device);
      ASSERT_TRUE(got) << "lost on the way to the hub";
      expectNext(*got, "10.0.0." + std::to_string(std::to_integer<int>((*got)[15])) + ">hub");  // by source
    }
  }
}

TEST(Engine, SetAndGetWhilePacketsFlow) {
  Node a, b;
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", 0)));
  // One packet in flight at a time while the peer is set again and again:
  // each must arrive before the next is sent.
  std::atomic<bool> done{false}, lost{false};
  std::atomic<std::uint32_t> delivered{0};
  std::thread sender([&] {
    for (std::uint32_t n = 0; !done; ++n) {
      a.device->outbound.push(numbered(n));
      auto got = receive(*b.device);
      if (!got || *got != numbered(n)) {
        lost = true;
        return;
      }
      ++delivered;
    }
  });
  for (int i = 0; !lost && (i < 200 || delivered < 200); ++i) {
    EXPECT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
    EXPECT_TRUE(a.engine->get());
  }
  done = true;
  sender.join();
  EXPECT_FALSE(lost) << "packet " << delivered << " did not arrive while the configuration changed";
  // Nothing is in flight now: the next packet delivered is one sent after the last change.
  a.device->outbound.push(numbered(0xffffffff));
  auto got = receive(*b.device);
  ASSERT_TRUE(got) << "nothing arrived after the last change";
  EXPECT_EQ(*got, numbered(0xffffffff));
}

// Peer tables as a hosting node writes them on every poll: the whole table
// again under replace_peers, each client with the shared preshared key.
std::string clientLines(const Node& client, const Key& psk, const std::string& allowed) {
  return "public_key=" + hexKey(client.publicKey) + "\npreshared_key=" + hexKey(psk) +
         "\nreplace_allowed_ips=true\nallowed_ip=" + allowed + "\n";
}

// A client behind a relay (which counts its handshakes) and a second client
// talking to the node directly, both with a working session.
struct HostedClients : ::testing::Test {
  Node node, client, other;
  Relay relay{client.port, node.port};
  Key psk = generatePrivateKey();

  void SetUp() override {
    ASSERT_TRUE(node.engine->set("replace_peers=true\n" + clientLines(client, psk, "10.0.0.2/32") +
                                 clientLines(other, psk, "10.0.0.3/32")));
    ASSERT_TRUE(client.engine->set(peerText(node, "10.0.0.1/32", relay.port(), &psk)));
    ASSERT_TRUE(other.engine->set(peerText(node, "10.0.0.1/32", node.port, &psk)));
    ASSERT_TRUE(roundTrip(client, "10.0.0.2", 1));
    ASSERT_TRUE(roundTrip(other, "10.0.0.3", 1));
  }

  // A packet from the client to the node and one back; true when both arrive intact.
  bool roundTrip(Node& from, const char* address, std::uint8_t tag) {
    from.device->outbound.push(ipv4(address, "10.0.0.1", tag));
    auto got = receive(*node.device);
    if (!got || *got != ipv4(address, "10.0.0.1", tag)) return false;
    node.device->outbound.push(ipv4("10.0.0.1", address, tag));
    got = receive(*from.device);
    return got && *got == ipv4("10.0.0.1", address, tag);
  }

  // The client sends on the session it has while the node applies `table`;
  // then `other` sends a marker. The node must refuse the client's packet,
  // so the marker is the first thing it delivers.
  void expectSessionEndsWith(const std::string& table) {
    relay.hold();
    client.device->outbound.push(ipv4("10.0.0.2", "10.0.0.1", 7));
    ASSERT_TRUE(relay.awaitHeld());
    ASSERT_TRUE(node.engine->set(table));
    relay.release();
    other.device->outbound.push(ipv4("10.0.0.3", "10.0.0.1", 8));
    auto got = receive(*node.device);
    ASSERT_TRUE(got) << "the marker from the other client was lost";
    EXPECT_EQ(tagOf(*got), 8) << "the node still took the client's old session";
  }
};

TEST_F(HostedClients, ReplacePeersKeepsTheSessionOfAClientListedAgain) {
  const std::string table =
      "replace_peers=true\n" + clientLines(client, psk, "10.0.0.2/32") + clientLines(other, psk, "10.0.0.3/32");
  const int initiations = relay.count(1);
  for (std::uint8_t round = 2; round < 5; ++round) {
    ASSERT_TRUE(node.engine->set(table));
    // Counters cover the time since the text that listed the client again.
    auto report = *node.engine->get();
    EXPECT_EQ(peerValue(report, client.publicKey, "rx_bytes"), "0");
    EXPECT_EQ(peerValue(report, client.publicKey, "tx_bytes"), "0");
    ASSERT_TRUE(roundTrip(client, "10.0.0.2", round)) << "round " << int(round);
    report = *node.engine->get();
    EXPECT_GT(std::stoull(peerValue(report, client.publicKey, "rx_bytes")), 0u);
    EXPECT_GT(std::stoull(peerValue(report, client.publicKey, "tx_bytes")), 0u);
  }
  EXPECT_EQ(relay.count(1), initiations) << "listing the client again cost a handshake";

  // The session stays when the client's addresses change, but the addresses
  // are the text's alone, whether or not it says replace_allowed_ips: a
  // packet from the old one is refused, and the one after it from the new
  // address is the first delivered.
  struct Move {
    const char* from;
    const char* to;
    std::string lines;
  };
  const std::string withoutReplace =
      "public_key=" + hexKey(client.publicKey) + "\npreshared_key=" + hexKey(psk) + "\nallowed_ip=10.0.0.5/32\n";
  for (const Move& move : {Move{"10.0.0.2", "10.0.0.4", clientLines(client, psk, "10.0.0.4/32")},
                           Move{"10.0.0.4", "10.0.0.5", withoutReplace}}) {
    ASSERT_TRUE(node.engine->set("replace_peers=true\n" + move.lines));
    EXPECT_EQ(valueOf(*node.engine->get(), "allowed_ip"), std::string(move.to) + "/32");
    client.device->outbound.push(ipv4(move.from, "10.0.0.1", 5));
    client.device->outbound.push(ipv4(move.to, "10.0.0.1", 6));
    auto got = receive(*node.device);
    ASSERT_TRUE(got);
    EXPECT_EQ(tagOf(*got), 6) << "a packet from " << move.from << " got through";
  }
  EXPECT_EQ(relay.count(1), initiations);
}

TEST_F(HostedClients, AClientLeftOutLosesItsSessionAtOnce) {
  expectSessionEndsWith("replace_peers=true\n" + clientLines(other, psk, "10.0.0.3/32"));
  EXPECT_EQ(node.engine->get()->find(hexKey(client.publicKey)), std::string::npos);
}

TEST_F(HostedClients, ANewPresharedKeyEndsTheSessionAndTheNextHandshakeUsesIt) {
  const Key newPsk = generatePrivateKey();
  expectSessionEndsWith("replace_peers=true\n" + clientLines(client, newPsk, "10.0.0.2/32") +
                        clientLines(other, psk, "10.0.0.3/32"));
  // The client learns the new key the same way; only a handshake under it
  // lets its traffic through again.
  const int initiations = relay.count(1);
  ASSERT_TRUE(client.engine->set("replace_peers=true\n" + peerText(node, "10.0.0.1/32", relay.port(), &newPsk)));
  EXPECT_TRUE(roundTrip(client, "10.0.0.2", 9));
  EXPECT_GT(relay.count(1), initiations);
}

}  // namespace
}  // namespace halvirvpn::wireguard
