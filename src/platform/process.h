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

// Ties the console interrupt (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break, and the
// console's close and the system's shutdown, which end the process once the
// guard has gone) to `ctx`: the first one cancels it, later ones are
// absorbed. The guard restores the default behaviour when it goes away. One
// guard at a time per process.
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
// console interrupt cancels it) the wait ends at once with an error. On
// Windows a pipe is read only as far as it holds bytes (it cannot be waited
// for, so an empty one is looked at again every few milliseconds), and a
// console line by line in UTF-16, stored as UTF-8; Ctrl+Z ends its input.
base::Result<std::size_t> readStandardInput(const base::ContextPtr& ctx, std::span<std::byte> buffer);

// Turns core dumps off for the whole process and keeps other processes of
// the user from reading its memory, so a crash never writes a key, a token or
// a password to disk. On Windows a crash no longer invokes Windows Error
// Reporting, which would keep a dump; the memory stays readable to the same
// user there, who can unseal that user's secrets anyway.
base::Status disableCoreDumps();

// Lets the process hold as many open sockets and files as the system allows
// it (the soft limit raised to the hard one), for a local server that holds
// one per client. Nothing to do on Windows, whose sockets have no such limit.
void raiseOpenFileLimit();

// The program's arguments as UTF-8, the program's name first: on Windows read
// from the Unicode command line (argv there is in the ANSI code page), here
// argv as given.
std::vector<std::string> programArguments(int argc, char** argv);

// The value of an environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

base::Result<std::string> hostName();
base::Result<std::string> executablePath();

}  // namespace halvirvpn::platform
