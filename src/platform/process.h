#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::platform {

// Ties the console interrupt (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break) to `ctx`:
// the first one cancels it, later ones are absorbed. The guard restores the
// default behaviour when it goes away.
class InterruptGuard {
 public:
  explicit InterruptGuard(base::ContextPtr ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

base::Result<std::string> hostName();
base::Result<std::string> executablePath();

}  // namespace halvirvpn::platform
