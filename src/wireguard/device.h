// The engine: peers, sessions and the threads that move packets between the
// packet device and the UDP socket.
//
// Threads. The engine runs three, and the crypto workers, all started and
// joined by Device:
//  - the handshake thread (started by the constructor, so that the device's
//    Up event can bring the engine up) owns the peers' handshake state, the
//    rate limiter, the timers and the device's events. It runs the handshake
//    messages the receive thread queues, the handshakes the data path asks
//    for and the peers' timers when the earliest falls due (timers.h); it
//    has no tick, so an idle engine's thread sleeps until something happens;
//  - the receive thread (started by up()) owns the receive buffers: it reads
//    datagrams from the socket, decrypts transport messages in place and
//    writes them to the device, and queues handshake messages that pass MAC1;
//  - the send thread (started by up()) owns the send buffers: it reads the
//    device (on after a wait for as long as the device says packets are
//    waiting, up to a socket batch), encrypts and sends the batch in one call;
//  - the crypto workers (crypto_pool.h; started by the constructor, one per
//    core beyond two, at most kMaxCryptoWorkers) seal and
//    open chunks of the send and receive threads' large batches while those
//    threads wait for the whole batch before they send or write it.
// set(), up() and close() hold the configuration lock (config_) exclusively;
// get() and the three threads hold it shared, per batch or per task, and take
// a peer's lock only inside it (see peer.h). close() marks the engine
// closing, closes the handshake queue and the device and wakes the socket,
// which ends each thread's blocking call; it joins all three, then stops and
// joins the crypto workers, and only then retires the peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "engine/packet_device.h"
#include "engine/wireguard_engine.h"
#include "platform/udp.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/config.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/index_table.h"
#include "wireguard/peer.h"
#include "wireguard/rate_limiter.h"
#include "wireguard/wireguard.h"

namespace halvirvpn::wireguard {

// A reader-writer lock that lets a waiting writer in before new readers, so
// that a busy data path cannot starve configuration changes.
class ConfigLock {
 public:
  void lock() {
    gate_.lock();
    shared_.lock();
  }
  void unlock() {
    shared_.unlock();
    gate_.unlock();
  }
  void lock_shared() {
    gate_.lock();
    gate_.unlock();
    shared_.lock_shared();
  }
  void unlock_shared() { shared_.unlock_shared(); }

 private:
  std::mutex gate_;
  std::shared_mutex shared_;
};

class Device final : public engine::WireGuardEngine {
 public:
  Device(std::shared_ptr<engine::PacketDevice> tun, EngineOptions options);
  ~Device() override;

  base::Status set(std::string_view config) override;
  base::Status up() override;
  base::Result<std::string> get() override;
  void close() override;

 private:
  // A handshake message queued for the handshake thread; size 0 only wakes it.
  struct HandshakeTask {
    std::array<std::uint8_t, sizeof(MessageInitiation)> bytes{};
    std::size_t size = 0;
    base::Ipv4Endpoint source;
  };
  static constexpr std::size_t kHandshakeQueueSize = 1024;
  // Beyond this queue depth the engine counts as under load and asks for cookies.
  static constexpr std::size_t kUnderLoadQueueSize = kHandshakeQueueSize / 8;
  // The device's events (its Up, posted when it was made) wait this long
  // after the start, so that whoever made the engine configures it first.
  static constexpr auto kDeviceEventsDelay = std::chrono::milliseconds(100);

  // device.cpp: configuration and lifecycle.
  using PeerMap = std::map<PublicKey, std::unique_ptr<Peer>>;
  void apply(ConfigUpdate& update);
  std::unique_ptr<Peer> admitPeer(PeerMap& previous, const PeerUpdate& change);
  void setPrivateKey(const Key& key);
  void retirePeer(PeerMap& peers, const PublicKey& key);
  void retire(std::unique_ptr<Peer> peer);
  void clearSessions(Peer& peer);
  void log(std::string_view message) const;

  // send.cpp: the device-to-socket direction.
  void sendLoop();
  base::Result<std::size_t> readBatch(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes);
  // Frames a transport message in place for its AEAD: buffer holds header
  // room, the plaintext and room for padding and tag. Takes the session's
  // next counter and writes the header and padding; empty when the session
  // is spent or the buffer too small.
  std::optional<AeadItem> frame(Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length);
  // Frames and encrypts a message under the peer's lock. Returns its size, 0 on failure.
  std::size_t seal(Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length);
  void stage(Peer& peer, std::span<const std::uint8_t> packet);
  void flushStaged(Peer& peer, Clock::time_point now);
  void sendKeepalive(Peer& peer);
  void sendInitiation(Peer& peer, bool retry);
  void sendResponse(Peer& peer, Clock::time_point now);
  void sendDatagram(std::span<const std::uint8_t> datagram, const base::Ipv4Endpoint& target);
  void wantHandshake(Peer& peer);

  // receive.cpp: the socket-to-device direction.
  void receiveLoop();

  // handshake_thread.cpp: handshake messages, timers and device events.
  void handshakeLoop();
  void wakeHandshakeThread();
  void handleHandshakeTask(const HandshakeTask& task);
  bool passesLoadCheck(const HandshakeTask& task, std::uint32_t sender, const Mac& mac1, std::size_t mac2At);
  void runTimers(Clock::time_point now);
  void serveHandshakeRequests();
  // An Up event calls up(), which takes config_ exclusively: called without
  // config_ held, or the handshake thread would wait on itself.
  void pollDeviceEvents();

  std::shared_ptr<platform::UdpSocket> currentSocket();

  const std::shared_ptr<engine::PacketDevice> tun_;
  const EngineOptions options_;

  // Outlive the peers, whose sessions remove their indices when they go and
  // whose timers bring the handshake thread's wake-up forward.
  IndexTable indices_;
  TimerAlarm timerAlarm_{[this] { wakeHandshakeThread(); }};

  ConfigLock config_;
  // Guarded by config_:
  StaticIdentity identity_;
  PeerMap peers_;
  AllowedIps allowedIps_;
  std::uint16_t listenPort_ = 0;
  std::uint32_t fwmark_ = 0;
  std::shared_ptr<platform::UdpSocket> socket_;
  std::size_t mtu_ = 1420;

  CookieChecker cookieChecker_;  // keys under config_, secret under its own lock
  RateLimiter rateLimiter_;      // handshake thread only

  CryptoPool crypto_;  // used by the send and receive threads

  base::BoundedQueue<HandshakeTask> handshakes_{kHandshakeQueueSize};
  std::atomic<bool> handshakeRequested_{false};

  std::mutex lifecycleMutex_;  // serialises up() and close()
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  std::thread handshakeThread_, receiveThread_, sendThread_;
};

}  // namespace halvirvpn::wireguard
