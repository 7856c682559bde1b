/*
 * Draws each packet's fate from the seeded generator under the lock, then delivers the outcome
 * after releasing it.
 */
#include "netstack/fault_injector.h"

#include <vector>

namespace halvirvpn::netstack {

bool FaultInjector::chance(double probability) {
  return probability > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < probability;
}

void FaultInjector::pass(std::span<const std::byte> packet, const Deliver& deliver) {
  std::vector<Packet> out;
  {
    std::lock_guard lock(mu_);
    if (chance(rates_.drop)) return;
    Packet copy(packet.begin(), packet.end());
    // One packet at most is held. With A held, B goes out first and A follows; a dropped B leaves
    // A waiting for the next packet that passes.
    if (!held_ && chance(rates_.reorder)) {
      held_ = std::move(copy);
      return;
    }
    if (chance(rates_.duplicate)) out.push_back(copy);
    out.push_back(std::move(copy));
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
  }
  for (const Packet& p : out) deliver(p);
}

}  // namespace halvirvpn::netstack
