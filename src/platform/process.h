#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::platform {

// Ties the console interrupt (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break) to `ctx`:
// the first one cancels it, later ones are absorbed. The guard restores the
// default behaviour when it goes away. One guard at a time per process.
class InterruptGuard {
 public:
  explicit InterruptGuard(base::ContextPtr ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  struct Watcher;

 private:
  std::unique_ptr<Watcher> watcher_;
};

base::Result<std::string> hostName();
base::Result<std::string> executablePath();

}  // namespace halvirvpn::platform
