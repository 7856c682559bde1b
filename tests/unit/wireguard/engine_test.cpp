// Two of our engines on loopback, each over an in-memory packet device, with
// a relay between them that can replay and mangle what it forwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    if (!packet) return base::makeError(std::string(engine::kDeviceClosedMessage));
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

std::string hexKey(const Key& key) { return base::hexEncode({reinterpret_cast<const std::byte*>(key.data()), 32}); }
std::string hexKey(const PublicKey& key) { return base::hexEncode({reinterpret_cast<const std::byte*>(key.data()), 32}); }

std::string valueOf(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) at = text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return "";
  at = text.find('=', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

struct Node {
  std::shared_ptr<PipeDevice> device;
  std::unique_ptr<engine::WireGuardEngine> engine;
  Key privateKey = generatePrivateKey();
  PublicKey publicKey = *publicKeyOf(privateKey);
  std::uint16_t port = 0;

  explicit Node(int mtu = 1420) : device(std::make_shared<PipeDevice>(mtu)) {
    engine = std::move(*createEngine(device, {.verbose = std::getenv("WG_VERBOSE") != nullptr}));
    EXPECT_TRUE(engine->set("private_key=" + hexKey(privateKey) + "\nlisten_port=0\n"));
    EXPECT_TRUE(engine->up());
    port = static_cast<std::uint16_t>(std::stoi(valueOf(*engine->get(), "listen_port")));
  }
};

// Forwards between one engine (whose datagrams come from `a`) and the other;
// keeps every datagram from a to b so the test can send them again.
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

  // Sends each recorded a-to-b datagram again, whole, cut short and with a flipped bit.
  void replayAndMangle() {
    std::lock_guard lock(mu_);
    for (Packet& datagram : recorded_) {
      Packet flipped = datagram;
      flipped.back() ^= std::byte{1};
      for (Packet* p : {&datagram, &flipped}) {
        platform::UdpMessage m{*p, 0, b_};
        (void)socket_->send(std::span(&m, 1));
      }
      Packet cut(datagram.begin(), datagram.begin() + datagram.size() / 2);
      platform::UdpMessage m{cut, 0, b_};
      (void)socket_->send(std::span(&m, 1));
    }
  }

 private:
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
        const bool fromA = m.peer.port == a_.port;
        if (fromA && datagram[0] == std::byte{4}) {
          std::lock_guard lock(mu_);
          recorded_.push_back(datagram);
        }
        platform::UdpMessage out{datagram, 0, fromA ? b_ : a_};
        (void)socket_->send(std::span(&out, 1));
      }
    }
  }

  std::unique_ptr<platform::UdpSocket> socket_;
  base::Ipv4Endpoint a_, b_;
  std::mutex mu_;
  std::vector<Packet> recorded_;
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

TEST(Engine, SetAndGetWhilePacketsFlow) {
  Node a, b;
  ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
  ASSERT_TRUE(b.engine->set(peerText(a, "10.0.0.1/32", 0)));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; !done && i < 5000; ++i) a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 1));
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a.engine->set(peerText(b, "10.0.0.2/32", b.port)));
    ASSERT_TRUE(a.engine->get());
  }
  done = true;
  sender.join();
  a.device->outbound.push(ipv4("10.0.0.1", "10.0.0.2", 1));
  EXPECT_TRUE(receive(*b.device));
}

}  // namespace
}  // namespace halvirvpn::wireguard
