// A test instrument for links: passes packets on after dropping, duplicating
// or reordering some of them at the given rates, reproducibly from a seed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "netstack/link_endpoint.h"

namespace halvirvpn::netstack {

struct FaultRates {
  double drop = 0;       // probability that a packet is lost
  double duplicate = 0;  // probability that a packet arrives twice
  double reorder = 0;    // probability that a packet is held back behind the next one
  std::uint64_t seed = 1;
};

class FaultInjector {
 public:
  using Deliver = std::function<void(std::span<const std::byte>)>;

  explicit FaultInjector(FaultRates rates) : rates_(rates), random_(rates.seed) {}

  // Hands `packet` (and perhaps a packet held back earlier) to `deliver`, on
  // this thread, outside the injector's lock.
  void pass(std::span<const std::byte> packet, const Deliver& deliver);

 private:
  bool chance(double probability);

  const FaultRates rates_;
  std::mutex mu_;
  std::mt19937_64 random_;
  std::optional<Packet> held_;
};

}  // namespace halvirvpn::netstack
