// Sessions: the keys of one session (Keypair), and a peer's three of them
// with the rotation that moves a new session in (Keypairs).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "wireguard/constants.h"
#include "wireguard/crypto_pool.h"
#include "wireguard/crypto.h"
#include "wireguard/index_table.h"
#include "wireguard/replay.h"

namespace halvirvpn::wireguard {

// Lanes of one session direction's AEAD contexts, so that the threads that
// seal or open a batch together never share one: lane p belongs to
// participant p of the batch (0 the batch's own thread, k crypto worker k;
// see crypto_pool.h). Lane 0 is made at once, the others by their thread on
// first use, which is why the key stays here.
class AeadLanes {
 public:
  static constexpr std::size_t kMaxLanes = 1 + kMaxCryptoWorkers;

  AeadLanes(const Key& key, bool encrypt);
  AeadLanes(const AeadLanes&) = delete;
  AeadLanes& operator=(const AeadLanes&) = delete;

  bool valid() const { return lanes_[0]->valid(); }
  // Seals or opens data[0..length) in place, on participant p's lane.
  bool run(std::size_t participant, std::uint64_t counter, std::uint8_t* data, std::size_t length);

 private:
  const Key key_;
  const bool encrypt_;
  std::array<std::unique_ptr<AeadContext>, kMaxLanes> lanes_;
};

// The keys of one session. `sender` seals the messages sent under the peer's
// lock (keepalives, packets that waited for the session); `sealers` seal the
// send thread's batches and `openers` open the receive thread's, each with
// the crypto workers. The replay window is the receive thread's.
struct Keypair {
  Keypair(const Key& sendKey, const Key& receiveKey, bool initiator, std::uint32_t localIndex,
          std::uint32_t remoteIndex, Clock::time_point created);

  AeadContext sender;
  AeadLanes sealers;
  AeadLanes openers;
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayWindow replay;
  const Clock::time_point created;
  const bool initiator;
  const std::uint32_t localIndex;
  const std::uint32_t remoteIndex;
};

// Whether a session may still carry packets it sends or receives.
inline bool sessionUsable(const Keypair& keypair, std::uint64_t counter, Clock::time_point now) {
  return now - keypair.created < kRejectAfterTime && counter < kRejectAfterMessages;
}

// A peer's sessions: the current one we send on, the previous one (still
// accepted while its packets arrive) and the next one, a session we answered
// that waits until the peer uses it. Each session's index stays in the index
// table exactly as long as the session is held here. Used under the peer's lock.
class Keypairs {
 public:
  Keypairs(IndexTable& indices, Peer& owner) : indices_(indices), owner_(owner) {}
  ~Keypairs() { clear(); }
  Keypairs(const Keypairs&) = delete;
  Keypairs& operator=(const Keypairs&) = delete;

  const std::shared_ptr<Keypair>& current() const { return current_; }
  bool isCurrent(const Keypair& keypair) const { return current_.get() == &keypair; }

  // A handshake just made `keypair`: as initiator we send on it at once; as
  // responder it waits as next until the peer has used it.
  void install(std::shared_ptr<Keypair> keypair);
  // A packet arrived on `used`; if that is the next session, the peer has
  // confirmed it and it becomes current. True when that happened.
  bool confirm(const Keypair& used);
  void clear();

 private:
  void drop(std::shared_ptr<Keypair>& slot);

  IndexTable& indices_;
  Peer& owner_;
  std::shared_ptr<Keypair> current_, previous_, next_;
};

}  // namespace halvirvpn::wireguard
