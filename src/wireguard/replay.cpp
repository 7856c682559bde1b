/*
 * Records each accepted counter as one bit in a ring of 64-bit blocks, which are cleared for reuse
 * as the greatest counter advances.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace halvirvpn::wireguard {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const std::uint64_t block = counter / kBlockBits;
  if (counter > greatest_) {
    const std::uint64_t current = greatest_ / kBlockBits;
    const std::uint64_t advance = std::min(block - current, kBlocks);
    // Going from block 2 to 5 clears 3, 4 and 5; a longer jump clears each block once.
    for (std::uint64_t i = 1; i <= advance; ++i) bitmap_[(current + i) % kBlocks] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter > kWindow) {
    return false;
  }
  const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
  std::uint64_t& word = bitmap_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace halvirvpn::wireguard
