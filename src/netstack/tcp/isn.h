// Initial sequence numbers per RFC 6528: a 4-microsecond clock plus a keyed
// hash of the connection's addresses and ports, so that sequence numbers of
// other connections cannot be predicted from ours.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "netstack/tcp/sequence.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack::tcp {

class IsnGenerator {
 public:
  IsnGenerator();  // draws a fresh secret key
  ~IsnGenerator();
  IsnGenerator(const IsnGenerator&) = delete;
  IsnGenerator& operator=(const IsnGenerator&) = delete;

  Seq next(const FlowId& id) const;

 private:
  std::array<std::uint64_t, 2> key_{};
};

// SipHash-2-4 of `data` under `key`.
std::uint64_t sipHash(const std::array<std::uint64_t, 2>& key, std::span<const std::byte> data);

}  // namespace halvirvpn::netstack::tcp
