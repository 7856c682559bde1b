/*
 * Maps random indices to a peer and, once a handshake completes, to its session. reserve() adds an
 * entry without a keypair, bind() overwrites it under the same index and remove() erases it. One
 * mutex guards the map, and lookup() returns a copy, so a found session outlives its removal for
 * as long as the caller holds it.
 */
#include "wireguard/index_table.h"

#include "wireguard/keypair.h"

namespace halvirvpn::wireguard {

std::uint32_t IndexTable::reserve(Peer& peer) {
  std::lock_guard lock(mutex_);
  for (;;) {
    std::uint32_t index = 0;
    randomFill({reinterpret_cast<std::uint8_t*>(&index), sizeof(index)});
    if (index == 0 || entries_.contains(index)) continue;
    entries_.emplace(index, Entry{&peer, nullptr});
    return index;
  }
}

void IndexTable::bind(Peer& peer, std::shared_ptr<Keypair> keypair) {
  std::lock_guard lock(mutex_);
  // Read before the move below, which leaves keypair empty.
  const std::uint32_t index = keypair->localIndex;
  entries_[index] = Entry{&peer, std::move(keypair)};
}

void IndexTable::remove(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  entries_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::lookup(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace halvirvpn::wireguard
