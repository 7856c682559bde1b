// The option parser of the account commands: one- or two-dash options,
// "=value" or a separate value, switches, integers, durations, and the usage
// listing that goes with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace halvirvpn::account {

// Durations read like 1m30s; also used for the default shown in the listing.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
std::string formatDuration(std::chrono::nanoseconds duration);
// Decimal, or 0x / 0o / 0b / leading 0 for other bases; "_" between digits.
base::Result<std::int64_t> parseInteger(std::string_view text);
// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
base::Result<bool> parseSwitch(std::string_view text);

class FlagSet {
 public:
  // Diagnostics and the usage listing go to `diagnostics`.
  FlagSet(std::string name, std::ostream& diagnostics) : name_(std::move(name)), out_(diagnostics) {}

  // Each option writes into its target; the target's value when it is
  // registered is the default.
  void addText(std::string name, std::string* target, std::string help);
  void addSwitch(std::string name, bool* target, std::string help);
  void addInteger(std::string name, std::int64_t* target, std::string help);
  void addDuration(std::string name, std::chrono::nanoseconds* target, std::string help);

  // Parses options up to the first other argument or "--". On a syntax error
  // or a help request it writes the diagnostic and the usage listing and
  // fails; the arguments it did not consume are in remaining().
  base::Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& remaining() const { return remaining_; }

  void printUsage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;
  struct Flag {
    Target target;
    std::string help;
    std::string defaultText;
    bool defaultIsZero = true;
  };

  void add(std::string name, Target target, std::string help);
  base::Status fail(std::string message) const;

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // ordered by name, as listed
  std::vector<std::string> remaining_;
};

}  // namespace halvirvpn::account
