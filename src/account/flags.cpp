/*
 * Parses command-line flags straight into variables the caller owns. Each flag is registered with
 * a typed pointer, whose current value becomes the default shown in the usage text; parse then
 * walks the arguments, picks the value parser by the pointer's type and writes through it. The
 * registered variables must therefore outlive the set and hold their defaults before they are
 * added. The duration, integer and switch parsers return bare errors, to which parse adds the
 * flag's name and the offending text.
 */
#include "account/flags.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"

namespace halvirvpn::account {
namespace {

using std::chrono::nanoseconds;

const base::Error kParseError("parse error");
const base::Error kRangeError("value out of range");

constexpr auto lower = [](char c) { return base::toLowerAscii(c); };
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits (or follow a base prefix).
bool underscoresWellPlaced(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. An underscore needs '0' before it and a digit after it,
  // so 1_000 and 0x_1f pass while _1, 1__0 and 1_ fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Reads the leading decimal digits; nullopt on overflow.
std::optional<std::uint64_t> leadingInteger(std::string_view& s) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, with room for the largest digit, so the next step cannot wrap. On
    // overflow the caller's view is left where it was; with no digits at all the result is 0 and
    // the view is also unchanged.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + std::uint64_t(s[i] - '0');
  }
  s.remove_prefix(i);
  return value;
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Microseconds have three spellings, as the micro sign exists as two different characters in
// UTF-8; formatDuration writes the first of those two.
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                       {"us", 1'000},
                                       {"\xc2\xb5s", 1'000},
                                       {"\xce\xbcs", 1'000},
                                       {"ms", 1'000'000},
                                       {"s", 1'000'000'000},
                                       {"m", 60'000'000'000},
                                       {"h", 3'600'000'000'000}}};

// Writes the fraction of value / 10^precision, without trailing zeros, and
// returns the whole part.
std::uint64_t appendFraction(std::string& out, std::uint64_t value, int precision) {
  // Digits come off the low end and are put in front, and zeros are skipped until the first other
  // digit. For 1050 with precision 3 they are 0, 5, 0, which gives ".05" and returns 1; for 2000
  // nothing is appended.
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = char('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (!digits.empty()) out += "." + digits;
  return value;
}

}  // namespace

// Sums number-and-unit pairs in nanoseconds after one optional sign: "1h30m" is 3600 s plus 1800
// s. The total is kept as an unsigned magnitude and gets its sign at the end. Apart from a bare
// zero, a number without a unit is an error.
base::Result<nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return kParseError;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return kParseError;
    const std::size_t before = s.size();
    auto whole = leadingInteger(s);
    if (!whole) return kParseError;
    const bool hadWhole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t i = 0;
      bool overflow = false;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        // Skipped digits leave scale alone too, so fraction / scale stays the right ratio.
        if (overflow || fraction > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
          overflow = true;  // further digits are below the resolution
          continue;
        }
        fraction = fraction * 10 + std::uint64_t(s[i] - '0');
        scale *= 10;
      }
      hadFraction = i > 0;
      s.remove_prefix(i);
    }
    // ".5s" and "1.s" are accepted; a point with no digit on either side is not.
    if (!hadWhole && !hadFraction) return kParseError;
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    // The unit runs up to the next digit or point and must match a whole name, so "ms" is not
    // taken for minutes followed by a stray letter.
    const std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return kParseError;
    // One more than the largest positive value, because the most negative duration has this
    // magnitude. The sign is checked after the loop.
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
    if (*whole > kLimit / unit->nanos) return kParseError;
    std::uint64_t value = *whole * unit->nanos;
    if (fraction > 0) {
      // For "1.5s" fraction is 5 and scale is 10, which adds 5 times 100'000'000 ns. Anything
      // below a nanosecond is cut off, so "0.5ns" gives 0.
      value += std::uint64_t(double(fraction) * (double(unit->nanos) / scale));
      if (value > kLimit) return kParseError;
    }
    total += value;
    if (total > kLimit) return kParseError;
  }
  constexpr std::uint64_t kMaxPositive = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (!negative && total > kMaxPositive) return kParseError;
  // A magnitude of 2^63 does not fit the signed type before negation, so the minimum is returned
  // directly.
  if (negative) return nanoseconds(total > kMaxPositive ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(total));
  return nanoseconds(std::int64_t(total));
}

std::string formatDuration(nanoseconds duration) {
  if (duration.count() == 0) return "0s";
  const bool negative = duration.count() < 0;
  // Negated as unsigned, since the minimum has no positive counterpart in the signed type.
  std::uint64_t u = negative ? std::uint64_t(0) - std::uint64_t(duration.count()) : std::uint64_t(duration.count());
  std::string fraction;
  std::string out;
  // Below one second a single unit with a fraction is used: 1'500 ns prints as 1.5 microseconds
  // and 1'500'000 ns as "1.5ms".
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000) {
      const auto whole = appendFraction(fraction, u, 3);
      out = fmt::format("{}{}\xc2\xb5s", whole, fraction);
    } else {
      const auto whole = appendFraction(fraction, u, 6);
      out = fmt::format("{}{}ms", whole, fraction);
    }
  } else {
    // From here u counts whole seconds, then minutes, then hours, each put in front of the text so
    // far. 5400 s becomes "0s", "30m0s" and at last "1h30m0s"; lower zero units stay, and hours
    // are not split into days.
    u = appendFraction(fraction, u, 9);
    out = fmt::format("{}{}s", u % 60, fraction);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m", u % 60) + out;
      u /= 60;
      if (u > 0) out = fmt::format("{}h", u) + out;
    }
  }
  return negative ? "-" + out : out;
}

// The prefix picks the base: 0b, 0o, 0x, or a plain leading zero for octal, so "010" is 8 and
// "0x1f" is 31. Malformed text and numbers that do not fit give different errors.
base::Result<std::int64_t> parseInteger(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kParseError;
  }
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A lone "0x" falls to the octal branch, where
    // x is refused as a digit; a lone "0" leaves nothing to read and yields 0.
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    int digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (isDigit(c)) {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return kParseError;
    }
    // Letters map to 10 through 35, so this one test refuses "09" in octal as well as g in hex.
    if (digit >= base) return kParseError;
    if (value > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(digit)) / std::uint64_t(base)) {
      return kRangeError;
    }
    value = value * std::uint64_t(base) + std::uint64_t(digit);
  }
  // Placement is judged on the full text, as the sign and prefix were cut from s and a prefix may
  // stand before an underscore.
  if (underscores && !underscoresWellPlaced(text)) return kParseError;
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t(1) << 63;
  // 2^63 is in range only with a minus sign, and is then returned as the minimum without being
  // negated.
  if (!negative && value >= kMagnitudeOfMin) return kRangeError;
  if (negative && value > kMagnitudeOfMin) return kRangeError;
  if (negative) return value == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
  return std::int64_t(value);
}

// Matches these exact spellings only; "yes", "on" or "tRUE" is a parse error.
base::Result<bool> parseSwitch(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return kParseError;
}

// Takes the default from the target as it is now; changing the variable later does not change the
// usage text. Adding a name again replaces the earlier flag.
void FlagSet::add(std::string name, Target target, std::string help) {
  Flag flag{target, std::move(help), "", true};
  std::visit(
      [&](auto* value) {
        using T = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          flag.defaultText = *value;
          flag.defaultIsZero = value->empty();
        } else if constexpr (std::is_same_v<T, bool>) {
          flag.defaultText = *value ? "true" : "false";
          flag.defaultIsZero = !*value;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          flag.defaultText = std::to_string(*value);
          flag.defaultIsZero = *value == 0;
        } else {
          flag.defaultText = formatDuration(*value);
          flag.defaultIsZero = value->count() == 0;
        }
      },
      target);
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::addText(std::string name, std::string* target, std::string help) { add(std::move(name), target, std::move(help)); }
void FlagSet::addSwitch(std::string name, bool* target, std::string help) { add(std::move(name), target, std::move(help)); }
void FlagSet::addInteger(std::string name, std::int64_t* target, std::string help) { add(std::move(name), target, std::move(help)); }
void FlagSet::addDuration(std::string name, nanoseconds* target, std::string help) { add(std::move(name), target, std::move(help)); }

void FlagSet::printUsage() const {
  out_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const char* kind = std::visit(
        [](auto* value) -> const char* {
          using T = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          // A switch shows no kind, as it takes no separate argument.
          if constexpr (std::is_same_v<T, bool>) return "";
          if constexpr (std::is_same_v<T, std::int64_t>) return "int";
          return "duration";
        },
        flag.target);
    if (*kind != '\0') line += std::string(" ") + kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.help;
    // Empty, false and zero defaults are left out.
    if (!flag.defaultIsZero) {
      const bool isText = std::holds_alternative<std::string*>(flag.target);
      line += " (default " + (isText ? base::quote(flag.defaultText) : flag.defaultText) + ")";
    }
    out_ << line << '\n';
  }
}

// The message goes out ahead of the usage text and also travels up as the error, so a caller that
// prints the error shows it twice.
base::Status FlagSet::fail(std::string message) const {
  out_ << message << '\n';
  printUsage();
  return base::Error(std::move(message));
}

// Accepts -name value, -name=value and the same with two dashes, and stops at the first argument
// that is no flag or just after a bare "--". Targets are written along the way, so flags ahead of
// a failing one keep their new values.
base::Status FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  // Every return goes through here, so remaining_ is set on failure too. It starts at next, which
  // still points at the argument itself after a syntax error but past it after an unknown flag.
  auto finish = [&](base::Status status) {
    remaining_.assign(args.begin() + std::ptrdiff_t(next), args.end());
    return status;
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return finish(fail("bad flag syntax: " + arg));
    ++next;
    std::optional<std::string> value;
    // Only the first equals sign splits: "-name=a=b" gives "a=b". "-name=" gives an empty value,
    // which differs from none.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Reached only when the caller has not defined a flag of that name.
      if (name == "help" || name == "h") {
        printUsage();
        return finish(base::makeError("flag: help requested"));
      }
      return finish(fail("flag provided but not defined: -" + name));
    }
    const Target& target = found->second.target;
    // A switch never takes the next argument: "-quiet false" sets it to true and leaves "false" as
    // the first remaining argument.
    if (auto* onOff = std::get_if<bool*>(&target)) {
      if (!value) {
        **onOff = true;
        continue;
      }
      auto parsed = parseSwitch(*value);
      if (!parsed) {
        return finish(fail(fmt::format("invalid boolean value {} for -{}: {}", base::quote(*value), name, parsed.error().message())));
      }
      **onOff = *parsed;
      continue;
    }
    if (!value) {
      if (next == args.size()) return finish(fail("flag needs an argument: -" + name));
      // Taken even if it starts with a dash, so "-count -5" passes a negative number.
      value = args[next++];
    }
    base::Status set = std::visit(
        [&](auto* field) -> base::Status {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *field = *value;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            auto parsed = parseInteger(*value);
            if (!parsed) return parsed.error();
            *field = *parsed;
          } else if constexpr (std::is_same_v<T, nanoseconds>) {
            auto parsed = parseDuration(*value);
            if (!parsed) return parsed.error();
            *field = *parsed;
          }
          return base::Status::success();
        },
        target);
    if (!set) return finish(fail(fmt::format("invalid value {} for flag -{}: {}", base::quote(*value), name, set.error().message())));
  }
  return finish(base::Status::success());
}

}  // namespace halvirvpn::account
