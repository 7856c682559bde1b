/*
 * Keeps waiting packets in a ring of reused buffers and sets up a new peer's handshake from its
 * public key and our identity; destroying the peer wipes the queued plaintext.
 */
#include "wireguard/peer.h"

#include <algorithm>

namespace halvirvpn::wireguard {

void StagedPackets::push(std::span<const std::uint8_t> packet, std::size_t bufferSize) {
  if (slots_.empty()) slots_.resize(kMaxStagedPackets);
  if (count_ == kMaxStagedPackets) {
    // When full, moving head_ on gives up the oldest slot, which is then the one written below.
    head_ = (head_ + 1) % kMaxStagedPackets;
    --count_;
  }
  Slot& slot = slots_[(head_ + count_) % kMaxStagedPackets];
  slot.bytes.resize(bufferSize);
  std::copy(packet.begin(), packet.end(), slot.bytes.begin() + kTransportHeaderSize);
  slot.length = packet.size();
  ++count_;
}

void StagedPackets::clear() {
  for (Slot& slot : slots_) wipe(slot.bytes.data(), slot.bytes.size());
  head_ = count_ = 0;
}

Peer::Peer(const PublicKey& publicKey, const StaticIdentity& identity, IndexTable& indices, TimerAlarm& alarm)
    : publicKey(publicKey), alarm(alarm), cookies(publicKey), keypairs(indices, *this) {
  handshake.remoteStatic = publicKey;
  handshake.setIdentity(identity);
}

Peer::~Peer() { staged.clear(); }

}  // namespace halvirvpn::wireguard
