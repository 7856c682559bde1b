#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Reads standard input into `buffer` until its end or until the buffer is
// full, with plain reads of the descriptor: no library buffer keeps a copy
// of what it carried (passwords). Returns the number of bytes read; closed
// standard input fails with an error of kind NotFound. When `ctx` ends (the
// console interrupt cancels it) the wait ends at once with an error.
base::Result<std::size_t> readStandardInput(const base::ContextPtr& ctx, std::span<std::byte> buffer);

// Turns core dumps off for the whole process and keeps other processes of
// the user from reading its memory, so a crash never writes a key, a token or
// a password to disk.
base::Status disableCoreDumps();

// The program's arguments as UTF-8, the program's name first: on Windows read
// from the Unicode command line (argv there is in the ANSI code page), here
// argv as given.
std::vector<std::string> programArguments(int argc, char** argv);

// The value of an environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

base::Result<std::string> hostName();
base::Result<std::string> executablePath();

}  // namespace halvirvpn::platform
