// Waiting in tests for what other threads bring about, without a time rule:
// the limit only keeps a broken test from hanging.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"

namespace halvirvpn::testing {

// Polls `condition` until it holds; false after a minute.
template <typename Condition>
bool eventually(Condition condition) {
  const auto giveUp = base::Clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (base::Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvirvpn::testing
