/*
 * Grants and takes back flow slots under one mutex, keeping inUse_ equal to the sum of the counts
 * in heldBy_.
 */
#include "nodehost/admission.h"

namespace halvirvpn::nodehost {

std::optional<AdmissionLimit::Slot> AdmissionLimit::tryTake(std::uint32_t client) {
  std::lock_guard lock(mu_);
  const auto held = heldBy_.find(client);
  // With 4 slots, a lone client passes at 0 < 4 and 1 < 3 and is refused at 2 < 2.
  if (!mayTakeSlot(held == heldBy_.end() ? 0 : held->second, slots_ - inUse_)) return std::nullopt;
  ++heldBy_[client];
  ++inUse_;
  return Slot(this, client);
}

std::size_t AdmissionLimit::inUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

void AdmissionLimit::giveBack(std::uint32_t client) {
  std::lock_guard lock(mu_);
  --inUse_;
  // Dropping a client at zero keeps the table from growing with every address ever seen.
  if (auto it = heldBy_.find(client); --it->second == 0) heldBy_.erase(it);
}

}  // namespace halvirvpn::nodehost
