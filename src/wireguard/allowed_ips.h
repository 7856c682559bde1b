// Allowed IPs: maps a packet's address to the peer owning the longest
// matching prefix. Prefixes are kept in one hash table per prefix length, so a
// lookup costs one probe per length in use (usually one or two: /32 routes
// and a default route), not a walk of one trie level per address bit.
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
  struct Family;
  Family& familyOf(bool v6) const { return v6 ? *v6_ : *v4_; }
  std::unique_ptr<Family> v4_, v6_;
};

}  // namespace halvirvpn::wireguard
