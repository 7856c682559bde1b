// The sliding window that rejects replayed transport messages while
// tolerating reordering within kCounterWindowBits.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/constants.h"

namespace halvirvpn::wireguard {

class ReplayWindow {
 public:
  // True (and remembered) for a counter not seen before and not too old.
  // Call only after the message authenticated.
  bool accept(std::uint64_t counter);

 private:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::uint64_t kBlocks = kCounterWindowBits / kBlockBits;
  // The ring holds one block more than the window so that advancing can clear
  // a whole block without losing any counter still inside the window.
  static constexpr std::uint64_t kWindow = kCounterWindowBits - kBlockBits;

  std::uint64_t greatest_ = 0;
  std::array<std::uint64_t, kBlocks> bitmap_{};
};

}  // namespace halvirvpn::wireguard
