#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/halvirvpn/cli.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace halvirvpn;
  // First of all: a crash must never write a key, a token or a password to disk.
  if (const base::Status off = platform::disableCoreDumps(); !off) {
    std::cerr << "halvirvpn: " << off.error().message() << '\n';
    return 1;
  }
  platform::Utf8Output utf8Output;
  std::vector<std::string> args = platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  const base::ContextPtr ctx = base::Context::withCancel(base::Context::background());
  int status = 0;
  {
    // From here on an interrupt cancels the run instead of ending the process.
    platform::InterruptGuard interrupt(ctx);
    status = cmd::runCLIContext(args, std::cout, std::cerr, ctx);
  }
  return status;
}
