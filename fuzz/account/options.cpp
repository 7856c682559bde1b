// The account command line: a command word and its options, as
// "halvirvpn account <command> ..." parses them.
//
// Input: the arguments, separated by NUL bytes; the first is the command.
// A refused command line always says why; every duration and integer that
// parses formats and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "account/flags.h"
#include "account/options.h"

using namespace halvirvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    const auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  if (args.empty()) return 0;

  for (const std::string& arg : args) {
    if (auto duration = account::parseDuration(arg)) {
      auto again = account::parseDuration(account::formatDuration(*duration));
      if (!again || *again != *duration) __builtin_trap();
    }
    if (auto integer = account::parseInteger(arg)) {
      auto again = account::parseInteger(std::to_string(*integer));
      if (!again || *again != *integer) __builtin_trap();
    }
  }

  std::ostringstream diagnostics;
  account::AccountOptions options;
  account::FlagSet flags("account " + args.front(), diagnostics);
  if (!account::registerAccountOptions(args.front(), flags, options)) return 0;
  auto parsed = flags.parse({args.begin() + 1, args.end()});
  if (!parsed && diagnostics.str().empty()) __builtin_trap();
  return 0;
}
