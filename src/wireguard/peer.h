// One peer: its keys, its sessions, where it was last seen, its timers and
// the packets that wait for a session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/address.h"
#include "wireguard/constants.h"
#include "wireguard/cookie.h"
#include "wireguard/index_table.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"

namespace halvirvpn::wireguard {

// Plaintext packets kept until a session exists, each in a buffer with room
// for the transport header before it and padding and tag after it. The
// oldest packet gives way when the queue is full.
class StagedPackets {
 public:
  void push(std::span<const std::uint8_t> packet, std::size_t bufferSize);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The i-th oldest packet's buffer and its plaintext length.
  std::span<std::uint8_t> buffer(std::size_t i) { return slots_[(head_ + i) % kMaxStagedPackets].bytes; }
  std::size_t length(std::size_t i) const { return slots_[(head_ + i) % kMaxStagedPackets].length; }
  void clear();

 private:
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
  };
  std::vector<Slot> slots_;
  std::size_t head_ = 0, count_ = 0;
};

// A peer's members fall under three rules, by what they hold:
//
//  - Handshake state (handshake, cookies, lastInitiationSent, handshakeIndex)
//    belongs to the handshake thread, which works under the engine's
//    configuration lock held shared. Anyone else touches it only while
//    holding that lock exclusively, which keeps the handshake thread out;
//    get() reads the preshared key under the shared lock, since only
//    exclusive holders write it.
//  - Session state (keypairs, endpoint, keepalive interval, timers, staged
//    packets, last handshake) is guarded by `mutex`, which every thread takes
//    with the configuration lock already held, never the other way round.
//  - The byte counters and handshakeWanted are atomics any thread may use.
class Peer {
 public:
  Peer(const PublicKey& publicKey, const StaticIdentity& identity, IndexTable& indices, TimerAlarm& alarm);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PublicKey publicKey;
  TimerAlarm& alarm;  // the engine's, which arming a timer may bring forward

  // Handshake state: the handshake thread's.
  Handshake handshake;
  CookieGenerator cookies;
  std::optional<Clock::time_point> lastInitiationSent;
  std::uint32_t handshakeIndex = 0;  // index of our pending handshake, 0 for none

  // Session state: under `mutex`.
  std::mutex mutex;
  Keypairs keypairs;
  std::optional<base::Ipv4Endpoint> endpoint;
  std::chrono::seconds persistentKeepalive{0};
  PeerTimers timers;
  StagedPackets staged;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;

  // Any thread.
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};
  std::atomic<bool> handshakeWanted{false};  // set by the data path, served by the handshake thread
};

// The data path's hold on one peer's lock across a run of packets for that
// peer (a batch mostly belongs to one): taken when the run starts, given up
// when a packet for another peer comes or the batch ends.
class PeerRunLock {
 public:
  void hold(Peer& peer) {
    if (&peer == held_) return;
    release();
    lock_ = std::unique_lock(peer.mutex);
    held_ = &peer;
  }
  void release() {
    if (lock_) lock_.unlock();
    held_ = nullptr;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Peer* held_ = nullptr;
};

}  // namespace halvirvpn::wireguard
