// A gateway device with a fake internet behind its policy, and a client: a
// userspace stack of its own whose packets cross the device the way the
// engine would carry them (one thread writing, one reading).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "netstack/stack.h"
#include "nodehost/gateway_device.h"
#include "platform/dial.h"
#include "support/echo_connections.h"
#include "support/eventually.h"

namespace halvirvpn::nodehost::testing {

using namespace std::chrono_literals;

inline constexpr base::Ipv4Address kGateway(10, 7, 0, 1);
inline constexpr base::Ipv4Address kClient(10, 7, 0, 2);
inline constexpr std::size_t kNodeMtu = 1280;

// Destination ports the fake internet treats specially; every other public
// destination is an in-memory echo service.
inline constexpr std::uint16_t kRefusingPort = 7;
inline constexpr std::uint16_t kLoopbackPort = 8080;
inline constexpr std::uint16_t kSilentPort = 9;
inline constexpr std::uint16_t kStalledPort = 10;

// A server that connects and then neither reads nor sends: reads and writes
// wait until the connection is closed, and the non-blocking forms would
// block. `writing` counts streams with writes waiting or refused.
class StalledStream final : public halvirvpn::testing::EchoBase<base::StreamConnection> {
 public:
  StalledStream(base::Ipv4Endpoint remote, std::atomic<int>& writing) : EchoBase(remote), writing_(writing) {}
  ~StalledStream() override {
    if (refused_) --writing_;
  }

  base::Result<std::size_t> tryRead(std::span<std::byte>) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    return base::wouldBlockError();
  }
  base::Result<std::size_t> tryWrite(std::span<const std::byte>) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    if (!std::exchange(refused_, true)) ++writing_;
    return base::wouldBlockError();
  }

  base::Result<std::size_t> read(std::span<std::byte>) override {
    std::unique_lock lock(mu_);
    HALVIRVPN_TRY(waitFor(lock, [] { return false; }));
    return std::size_t{0};
  }
  base::Status write(std::span<const std::byte>) override {
    std::unique_lock lock(mu_);
    ++writing_;
    cv_.wait(lock, [&] { return closed_; });
    --writing_;
    return base::closedError();
  }
  base::Status closeWrite() override { return base::Status::success(); }

 private:
  std::atomic<int>& writing_;
  bool refused_ = false;
};

// allowTarget is the real one; dials are counted. kLoopbackPort connects to
// `loopback` on this host (UDP: `loopbackUdp`), kRefusingPort fails like a
// closed port, a TCP dial to kSilentPort lasts until its context ends, and
// one to kStalledPort gives a StalledStream.
class FakeInternet {
 public:
  NodeForwardPolicy policy() {
    return {
        .allowTarget =
            [this](const base::IpAddress& address) {
              std::lock_guard lock(mu_);
              asked_.push_back(address);
              return isPublicInternetIPv4(address);
            },
        .dialTCP = [this](const base::ContextPtr& ctx,
                          base::Ipv4Endpoint target) -> base::Result<std::unique_ptr<base::StreamConnection>> {
          ++tcpDials;
          if (target.port == kRefusingPort) return base::refusedError();
          if (target.port == kLoopbackPort) return platform::dialTcp(ctx, loopback, 5s);
          if (target.port == kStalledPort)
            return std::unique_ptr<base::StreamConnection>(std::make_unique<StalledStream>(target, stalledWrites));
          if (target.port == kSilentPort) {
            ctx->wait();
            return base::timeoutError();
          }
          return std::unique_ptr<base::StreamConnection>(std::make_unique<halvirvpn::testing::EchoStream>(target));
        },
        .dialUDP = [this](const base::ContextPtr& ctx,
                          base::Ipv4Endpoint target) -> base::Result<std::unique_ptr<base::DatagramConnection>> {
          ++udpDials;
          if (target.port == kRefusingPort) return base::refusedError();
          if (target.port == kLoopbackPort) return platform::dialUdp(ctx, loopbackUdp);
          return std::unique_ptr<base::DatagramConnection>(std::make_unique<halvirvpn::testing::EchoDatagrams>(target));
        },
    };
  }

  std::vector<base::IpAddress> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::atomic<int> tcpDials{0};
  std::atomic<int> udpDials{0};
  std::atomic<int> stalledWrites{0};
  base::Ipv4Endpoint loopback, loopbackUdp;

 private:
  std::mutex mu_;
  std::vector<base::IpAddress> asked_;
};

using halvirvpn::testing::eventually;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { open(ForwardingSettings{}); }

  void open(const ForwardingSettings& settings) {
    auto device = newGatewayDevice(ctx, kGateway, kNodeMtu, internet.policy(), settings);
    ASSERT_TRUE(device.ok()) << device.error().message();
    device_ = std::move(*device);
  }

  // Joins a client stack to the device.
  void connectClient() {
    ASSERT_TRUE(client.createNic(1, clientLink_).ok());
    ASSERT_TRUE(client.addAddress(1, kClient, 32).ok());
    client.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});
    notify_ = clientLink_->addNotify([this] {
      if (auto packet = clientLink_->take()) toGateway_.tryPush(*packet);
    });
    up_ = std::thread([this] {
      while (auto packet = toGateway_.pop()) {
        std::span<std::byte> buffer(*packet);
        (void)device_->write(std::span(&buffer, 1), 0);
      }
    });
    down_ = std::thread([this] {
      std::vector<std::byte> buffer(kNodeMtu);
      std::span<std::byte> buffers[] = {buffer};
      std::size_t size = 0;
      while (device_->read(buffers, std::span(&size, 1), 0).ok()) {
        clientLink_->inject(std::span(buffer).first(size));
        std::unique_lock lock(readerMu_);
        readerHeld_ = holdReader_;
        readerCv_.notify_all();
        readerCv_.wait(lock, [&] { return !holdReader_; });
        readerHeld_ = false;
      }
    });
  }

  // While held, the device's reader stops after its next packet, as an
  // engine does while it sends what it read.
  void holdReader(bool hold) {
    std::lock_guard lock(readerMu_);
    holdReader_ = hold;
    readerCv_.notify_all();
  }
  void awaitReaderHeld() {
    std::unique_lock lock(readerMu_);
    readerCv_.wait(lock, [&] { return readerHeld_; });
  }

  void TearDown() override {
    holdReader(false);
    client.close();
    if (notify_) clientLink_->removeNotify(notify_);
    toGateway_.close();
    if (up_.joinable()) up_.join();
    if (device_) (void)device_->close();
    if (down_.joinable()) down_.join();
  }

  base::Result<std::unique_ptr<base::StreamConnection>> dialThrough(base::Ipv4Endpoint target) {
    return client.dialTcp(base::Context::withTimeout(base::Context::background(), 30s), target);
  }

  base::ContextPtr ctx = base::Context::background();
  FakeInternet internet;
  netstack::Stack client;
  std::shared_ptr<GatewayDevice> device_;

 private:
  std::shared_ptr<netstack::LinkEndpoint> clientLink_ =
      std::make_shared<netstack::LinkEndpoint>(netstack::LinkEndpoint::kDefaultQueueCapacity, kNodeMtu);
  netstack::LinkEndpoint::NotifyHandle notify_ = 0;
  base::BoundedQueue<netstack::Packet> toGateway_{netstack::LinkEndpoint::kDefaultQueueCapacity};
  std::thread up_, down_;
  std::mutex readerMu_;
  std::condition_variable readerCv_;
  bool holdReader_ = false;
  bool readerHeld_ = false;
};

}  // namespace halvirvpn::nodehost::testing
