// engine-pair: two of our engines in one process, each over an in-memory
// packet device, joined by real loopback UDP sockets. The sending device hands
// its engine full-size packets as fast as the engine reads them; the receiving
// device counts what arrives. Prints one JSON line with the delivered rate,
// the loss and the CPU time of each engine thread that moved packets.
//
//   engine-pair [--seconds N] [--both | --cross] [--device-batch N] [--mtu N] [--crypto-workers N]
//
// --both sends both ways at once; --cross does too, but starts both senders
// at the same moment, so that both engines initiate and their handshakes
// cross (it prints how long the sessions took on standard error);
// --device-batch is how many packets one device read hands the engine (the
// product's devices hand one); --crypto-workers sets each engine's crypto
// workers instead of letting the machine's cores decide (their CPU time
// counts in the process's, not in the threads').
// Linux only: thread CPU times come from /proc.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/codec.h"
#include "wireguard/crypto.h"
#include "wireguard/wireguard.h"

namespace halvirvpn::wireguard::tool {
namespace {

using namespace std::chrono_literals;

struct Args {
  unsigned seconds = 5;
  bool both = false;
  bool cross = false;  // implies both
  unsigned deviceBatch = 1;
  unsigned mtu = 1420;
  std::optional<unsigned> cryptoWorkers;
};

Args parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--both" || name == "--cross") {
      args.both = true;
      args.cross = args.cross || name == "--cross";
      continue;
    }
    if (name == "--crypto-workers") args.cryptoWorkers = 0;
    unsigned* target = name == "--seconds" ? &args.seconds
                       : name == "--device-batch" ? &args.deviceBatch
                       : name == "--mtu" ? &args.mtu
                       : name == "--crypto-workers" ? &*args.cryptoWorkers
                                         : nullptr;
    const std::string_view text = i + 1 < argc ? argv[i + 1] : "";
    if (!target || std::from_chars(text.data(), text.data() + text.size(), *target).ec != std::errc()) {
      std::fprintf(stderr,
                   "usage: engine-pair [--seconds N] [--both | --cross] [--device-batch N] [--mtu N] "
                   "[--crypto-workers N]\n");
      std::exit(2);
    }
    ++i;
  }
  args.deviceBatch = std::max(args.deviceBatch, 1u);
  return args;
}

// Fields of /proc/<path>/stat after the command name: [0] is the state.
std::vector<std::string> statFields(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The calling thread's id as /proc names it.
std::string ownThreadId() {
  std::ifstream file("/proc/thread-self/stat");
  std::string id;
  file >> id;
  return id;
}

// User plus system CPU seconds of a task (/proc/self/task/<id>) or of the process.
double cpuSeconds(const std::string& path) {
  auto fields = statFields(path);
  if (fields.size() < 13) return 0;
  static const double ticks = 100.0;  // USER_HZ, fixed at 100 on Linux
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// An in-memory packet device. As a source, every read hands the engine
// full-size IPv4 packets from `from` to `to`, numbered in their payload; as a
// sink it counts the packets the engine writes and those that came out of order.
class MemoryDevice final : public engine::PacketDevice {
 public:
  MemoryDevice(base::Ipv4Address from, base::Ipv4Address to, const Args& args)
      : mtu_(args.mtu), batch_(args.deviceBatch), packet_(args.mtu) {
    packet_[0] = 0x45;
    packet_[2] = static_cast<std::uint8_t>(args.mtu >> 8);
    packet_[3] = static_cast<std::uint8_t>(args.mtu & 0xff);
    packet_[8] = 64;
    packet_[9] = 17;
    std::memcpy(&packet_[12], from.bytes().data(), 4);
    std::memcpy(&packet_[16], to.bytes().data(), 4);
    events_.tryPush(engine::DeviceEvent::Up);
  }

  void startSending() {
    std::lock_guard lock(mutex_);
    sending_ = true;
    changed_.notify_all();
  }
  void stopSending() {
    std::lock_guard lock(mutex_);
    sending_ = false;
  }

  base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return sending_ || closed_; });
      if (closed_) return engine::deviceClosedError();
      if (readerThread_.empty()) readerThread_ = ownThreadId();
    }
    const std::size_t count = std::min<std::size_t>(batch_, buffers.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t number = sent_.fetch_add(1, std::memory_order_relaxed);
      std::memcpy(&packet_[20], &number, sizeof(number));
      std::memcpy(buffers[i].data() + offset, packet_.data(), packet_.size());
      sizes[i] = packet_.size();
    }
    return count;
  }

  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) override {
    if (writerThread_.empty()) writerThread_ = ownThreadId();
    for (auto buffer : buffers) {
      std::uint64_t number = 0;
      if (buffer.size() < offset + 28) continue;
      std::memcpy(&number, buffer.data() + offset + 20, sizeof(number));
      if (number < nextExpected_) ++reordered_;
      nextExpected_ = std::max(nextExpected_, number + 1);
      bytes_.fetch_add(buffer.size() - offset, std::memory_order_relaxed);
      delivered_.fetch_add(1, std::memory_order_relaxed);
    }
    return buffers.size();
  }

  base::Result<int> mtu() override { return static_cast<int>(mtu_); }
  base::Result<std::string> name() override { return std::string("memory"); }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  base::Status close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    events_.close();
    return base::Status::success();
  }
  std::size_t batchSize() override { return batch_; }
  std::size_t pendingPackets() override { return sending_ ? batch_ : 0; }

  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t delivered() const { return delivered_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t reordered() const { return reordered_.load(); }
  // Set once the engine has read (written) through this device.
  std::string readerThread() {
    std::lock_guard lock(mutex_);
    return readerThread_;
  }
  const std::string& writerThread() const { return writerThread_; }

 private:
  const std::size_t mtu_, batch_;
  std::vector<std::uint8_t> packet_;  // the send thread's
  base::BoundedQueue<engine::DeviceEvent> events_{4};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::atomic<bool> sending_{false};
  std::string readerThread_;
  std::string writerThread_;  // the receive thread's
  std::uint64_t nextExpected_ = 0;  // the receive thread's
  std::atomic<std::uint64_t> reordered_{0};
  std::atomic<std::uint64_t> sent_{0}, delivered_{0}, bytes_{0};
};

std::string hexOf(std::span<const std::uint8_t> key) {
  return base::hexEncode({reinterpret_cast<const std::byte*>(key.data()), key.size()});
}

struct Side {
  Side(base::Ipv4Address self, base::Ipv4Address other, const Args& args)
      : address(self), device(std::make_shared<MemoryDevice>(self, other, args)) {
    EngineOptions options;
    if (args.cryptoWorkers) options.cryptoWorkers = *args.cryptoWorkers;
    engine = std::move(*createEngine(device, options));
    if (!engine->set("private_key=" + hexOf(privateKey.bytes) + "\nlisten_port=0\n") || !engine->up()) {
      std::fprintf(stderr, "engine-pair: engine did not come up\n");
      std::exit(1);
    }
    const std::string report = *engine->get();
    const auto at = report.find("listen_port=") + std::strlen("listen_port=");
    port = static_cast<std::uint16_t>(std::stoi(report.substr(at)));
  }

  void connect(const Side& other) {
    (void)engine->set("public_key=" + hexOf(other.publicKey) + "\nendpoint=127.0.0.1:" + std::to_string(other.port) +
                      "\nallowed_ip=" + other.address.toString() + "/32\n");
  }

  base::Ipv4Address address;
  std::shared_ptr<MemoryDevice> device;
  std::unique_ptr<engine::WireGuardEngine> engine;
  Key privateKey = generatePrivateKey();
  PublicKey publicKey = *publicKeyOf(privateKey);
  std::uint16_t port = 0;
};

int run(const Args& args) {
  Side a(base::Ipv4Address(10, 99, 0, 1), base::Ipv4Address(10, 99, 0, 2), args);
  Side b(base::Ipv4Address(10, 99, 0, 2), base::Ipv4Address(10, 99, 0, 1), args);
  a.connect(b);
  b.connect(a);

  // The session comes up before the clock starts: a initiates it, and only
  // then does b send too (with --both), so that no two handshakes cross;
  // --cross starts both at once.
  std::vector<Side*> senders{&a};
  if (args.both) senders.push_back(&b);
  const auto started = std::chrono::steady_clock::now();
  const auto upBy = started + 20s;
  for (Side* s : senders) {
    if (args.cross) {
      for (Side* each : senders) each->device->startSending();
    } else {
      s->device->startSending();
    }
    Side& other = s == &a ? b : a;
    while (other.device->delivered() == 0 && std::chrono::steady_clock::now() < upBy) {
      std::this_thread::sleep_for(10ms);
    }
    if (other.device->delivered() == 0) {
      std::fprintf(stderr, "engine-pair: no session within 20 s\n");
      return 1;
    }
  }
  if (args.cross) {
    std::fprintf(stderr, "engine-pair: sessions both ways after %.2f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  // Per direction: packets the sending device handed over, packets and bytes
  // the receiving device got, and the CPU time of the engine threads on the
  // way (the sender's send thread, the receiver's receive thread).
  struct Direction {
    Side* from;
    Side* to;
    const char* name;
    std::string sendThread, receiveThread;
    std::uint64_t sent = 0, delivered = 0, bytes = 0;
    double sendCpu = 0, receiveCpu = 0;
  };
  std::vector<Direction> directions;
  for (Side* s : senders) directions.push_back({s, s == &a ? &b : &a, s == &a ? "a_to_b" : "b_to_a", {}, {}});
  auto sample = [](std::vector<Direction> ds) {
    for (Direction& d : ds) {
      d.sendThread = d.from->device->readerThread();
      d.receiveThread = d.to->device->writerThread();
      d.sent = d.from->device->sent();
      d.delivered = d.to->device->delivered();
      d.bytes = d.to->device->bytes();
      d.sendCpu = cpuSeconds("/proc/self/task/" + d.sendThread + "/stat");
      d.receiveCpu = cpuSeconds("/proc/self/task/" + d.receiveThread + "/stat");
    }
    return ds;
  };
  std::this_thread::sleep_for(200ms);
  const auto before = sample(directions);
  const double processBefore = cpuSeconds("/proc/self/stat");
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  for (Side* s : senders) s->device->stopSending();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // What was sent by now still arrives, or is lost. (Packets in flight when
  // the clock started count as delivered but not as sent: the loss is
  // counted from 0.)
  std::this_thread::sleep_for(300ms);
  const auto after = sample(directions);
  const double processCpu = cpuSeconds("/proc/self/stat") - processBefore;

  std::uint64_t sent = 0, delivered = 0, bytes = 0;
  std::string perDirection;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Direction& d = after[i];
    const std::uint64_t dSent = d.sent - before[i].sent, dDelivered = d.delivered - before[i].delivered;
    sent += dSent;
    delivered += dDelivered;
    bytes += d.bytes - before[i].bytes;
    const double sendCpu = d.sendCpu - before[i].sendCpu, receiveCpu = d.receiveCpu - before[i].receiveCpu;
    char text[300];
    std::snprintf(text, sizeof text,
                  ",\"%s\":{\"send_thread_cpu_s\":%.2f,\"send_us_per_packet\":%.2f,"
                  "\"receive_thread_cpu_s\":%.2f,\"receive_us_per_packet\":%.2f}",
                  d.name, sendCpu, dSent ? sendCpu * 1e6 / double(dSent) : 0.0, receiveCpu,
                  dDelivered ? receiveCpu * 1e6 / double(dDelivered) : 0.0);
    perDirection += text;
  }
  std::printf("{\"seconds\":%.2f,\"both\":%s,\"device_batch\":%u,\"mtu\":%u,\"gbit_s\":%.3f,\"packets_s\":%.0f,"
              "\"sent\":%llu,\"delivered\":%llu,\"loss\":%.4f,\"reordered\":%llu,\"process_cpu_s\":%.2f%s}\n",
              elapsed, args.both ? "true" : "false", args.deviceBatch, args.mtu, double(bytes) * 8 / elapsed / 1e9,
              double(delivered) / elapsed, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(delivered), sent > delivered ? 1.0 - double(delivered) / double(sent) : 0.0,
              static_cast<unsigned long long>(a.device->reordered() + b.device->reordered()), processCpu,
              perDirection.c_str());
  a.engine->close();
  b.engine->close();
  return 0;
}

}  // namespace
}  // namespace halvirvpn::wireguard::tool

int main(int argc, char** argv) {
  return halvirvpn::wireguard::tool::run(halvirvpn::wireguard::tool::parse(argc, argv));
}
