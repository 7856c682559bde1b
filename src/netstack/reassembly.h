// Bounded reassembly of fragmented IPv4 datagrams (RFC 791, RFC 815). Memory
// stays bounded whatever arrives: a fixed number of datagrams in progress, a
// byte budget across them, and a lifetime after which a datagram is dropped.
// Overlapping fragments that are not exact repeats drop the datagram, which
// defeats overlap tricks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/address.h"
#include "netstack/link_endpoint.h"
#include "netstack/wire/ipv4.h"

namespace halvirvpn::netstack {

class Reassembler {
 public:
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxBufferedBytes = 4 << 20;
  static constexpr std::chrono::seconds kLifetime{30};

  // Takes one fragment; returns the whole transport payload once the datagram
  // is complete.
  std::optional<Packet> add(const wire::Ipv4View& fragment);

 private:
  struct Key {
    base::Ipv4Address source, destination;
    std::uint8_t protocol;
    std::uint16_t id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Range {
    std::size_t begin, end;
  };
  struct Datagram {
    Key key;
    std::chrono::steady_clock::time_point started;
    Packet payload;
    std::vector<Range> ranges;  // sorted, disjoint
    std::optional<std::size_t> totalLength;
  };
  using Iterator = std::list<Datagram>::iterator;

  // False when the fragment contradicts what the datagram already holds.
  bool place(Datagram& datagram, std::size_t offset, std::span<const std::byte> data, bool last);
  static bool complete(const Datagram& datagram);
  void drop(Iterator it);
  void expire(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::list<Datagram> datagrams_;  // oldest first
  std::size_t bufferedBytes_ = 0;
};

}  // namespace halvirvpn::netstack
