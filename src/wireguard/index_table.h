// The receiver indices we hand out: one per handshake in flight and one per
// session. A message names the index we chose, so this table is how the data
// path and the handshake thread find the peer and session it belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace halvirvpn::wireguard {

class Peer;
struct Keypair;

class IndexTable {
 public:
  struct Entry {
    Peer* peer = nullptr;
    std::shared_ptr<Keypair> keypair;  // empty while the index names a handshake in flight
  };

  // A fresh random index (never 0) for a handshake of `peer`.
  std::uint32_t reserve(Peer& peer);
  // The session's own index now names the session.
  void bind(Peer& peer, std::shared_ptr<Keypair> keypair);
  void remove(std::uint32_t index);
  std::optional<Entry> lookup(std::uint32_t index) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace halvirvpn::wireguard
