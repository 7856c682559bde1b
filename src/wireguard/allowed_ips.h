// Allowed IPs: a binary trie per address family that maps a packet's address
// to the peer owning the longest matching prefix.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvirvpn::wireguard {

class Peer;

struct IpPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  int length = 0;

  // "a.b.c.d/n" or an IPv6 address with "/n"; host bits are cleared.
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string toString() const;
  int bits() const { return v6 ? 128 : 32; }
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Gives the prefix to `peer`, taking it from any peer that held it.
  void insert(const IpPrefix& prefix, Peer* peer);
  void removePeer(const Peer* peer);
  void clear();
  // The peer of the longest prefix containing the address (4 or 16 bytes).
  Peer* lookup(std::span<const std::uint8_t> address) const;
  std::vector<IpPrefix> prefixesOf(const Peer* peer) const;

 private:
  struct Node;
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace halvirvpn::wireguard
