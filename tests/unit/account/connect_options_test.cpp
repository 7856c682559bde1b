/*
 * Checks how the arguments of "account connect" become settings, in two stages: the flag parser,
 * which rejects malformed arguments with a diagnostic, and the settling step, which applies the
 * rules on node and addresses. A helper runs both with fresh options, and table-driven tests
 * compare its outcome with exact settings or messages. The last test compares the printed usage
 * text without parsing anything.
 */
#include "account/connect_options.h"

#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "account/flags.h"
#include "account/options.h"

namespace halvirvpn::account {
namespace {

// Expected where a case gives no --socks; the usage listing below shows the same default.
const base::Ipv4Endpoint kDefaultSocks{base::Ipv4Address(127, 0, 0, 1), 1080};

// The options as "account connect" reads them: the parser's diagnostic, or
// the settled settings, or the rule that refused them.
struct Outcome {
  std::string diagnostic;
  // Starts as an error, so a case that stops at parsing cannot pass for one that settled.
  base::Result<ConnectSettings> settled = base::makeError("not parsed");
};

// Runs one argument list through registration, parsing and settling, in that order: parsing needs
// the flags registered, and settling reads the options that parsing filled in. Leftover positional
// arguments end the run before settling.
Outcome connectWith(const std::vector<std::string>& args) {
  std::ostringstream diagnostics;
  AccountOptions options;
  FlagSet flags("account connect", diagnostics);
  registerConnectOptions(flags, options);
  Outcome outcome;
  if (!flags.parse(args) || !flags.remaining().empty()) {
    // Keeps the first line only; with no newline, find gives npos and substr keeps the whole text.
    outcome.diagnostic = diagnostics.str().substr(0, diagnostics.str().find('\n'));
    return outcome;
  }
  outcome.settled = settleConnectOptions(options);
  return outcome;
}

TEST(ConnectOptions, DefaultsAndAccepted) {
  const std::pair<std::vector<std::string>, ConnectSettings> cases[] = {
      {{"--node", "n1"}, {"n1", kDefaultSocks, std::nullopt, false}},
      {{"--node=n1", "--socks", "127.0.0.1:9050", "--http", "127.0.0.1:8080", "--quiet"},
       {"n1", {base::Ipv4Address(127, 0, 0, 1), 9050}, base::Ipv4Endpoint{base::Ipv4Address(127, 0, 0, 1), 8080}, true}},
      {{"--node", "n1", "--socks", " 127.9.9.9:1 "}, {"n1", {base::Ipv4Address(127, 9, 9, 9), 1}, std::nullopt, false}},
      // The last of a repeated option counts, as everywhere in account.
      {{"--node", "n1", "--node", "n2", "--socks", "10.0.0.1:1", "--socks", "127.0.0.1:2"},
       {"n2", {base::Ipv4Address(127, 0, 0, 1), 2}, std::nullopt, false}},
      {{"--node", "n1", "--socks", "0.0.0.0:1080", "--http", "192.168.1.2:3128", "--allow-lan"},
       {"n1", {base::Ipv4Address(), 1080}, base::Ipv4Endpoint{base::Ipv4Address(192, 168, 1, 2), 3128}, false}},
      {{"--node", "n1", "--http", "127.0.0.2:1080"},
       {"n1", kDefaultSocks, base::Ipv4Endpoint{base::Ipv4Address(127, 0, 0, 2), 1080}, false}},
  };
  for (const auto& [args, expected] : cases) {
    const Outcome outcome = connectWith(args);
    EXPECT_EQ(outcome.diagnostic, "") << args.size();
    // Stops the test before the dereference below, which needs a settled value.
    ASSERT_TRUE(outcome.settled.ok()) << outcome.settled.error().message();
    EXPECT_EQ(*outcome.settled, expected) << args.size();
  }
}

TEST(ConnectOptions, ErrorTable) {
  const std::string lanRule = " would let other computers use the proxy, which has no authentication; pass --allow-lan to allow it";
  const std::pair<std::vector<std::string>, std::string> syntax[] = {
      {{"--node"}, "flag needs an argument: -node"},
      {{"--node", "n1", "--socks"}, "flag needs an argument: -socks"},
      {{"--node", "n1", "--allow-lan=maybe"}, "invalid boolean value \"maybe\" for -allow-lan: parse error"},
      {{"--node", "n1", "--listen-port", "1"}, "flag provided but not defined: -listen-port"},
  };
  // The parser names flags with one dash even when they were given with two.
  for (const auto& [args, diagnostic] : syntax) EXPECT_EQ(connectWith(args).diagnostic, diagnostic) << diagnostic;

  const std::pair<std::vector<std::string>, std::string> rules[] = {
      {{}, "connect requires --node"},
      {{"--node", ""}, "connect requires --node"},
      {{"--node", "n1", "--socks", ""}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "127.0.0.1"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "127.0.0.1:0"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "127.0.0.1:65536"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "localhost:1080"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "[::1]:1080"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "224.0.0.1:1080", "--allow-lan"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--socks", "255.255.255.255:1080", "--allow-lan"}, "--socks must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--http", "127.0.0.1"}, "--http must be a valid IPv4:port to listen on"},
      {{"--node", "n1", "--http", "127.0.0.1:1080"}, "--http and --socks cannot listen on the same address and port"},
      {{"--node", "n1", "--http", "0.0.0.0:1080", "--allow-lan"},
       "--http and --socks cannot listen on the same address and port"},
      {{"--node", "n1", "--socks", "0.0.0.0:1080"}, "--socks 0.0.0.0:1080" + lanRule},
      {{"--node", "n1", "--socks", "192.168.1.2:1080"}, "--socks 192.168.1.2:1080" + lanRule},
      {{"--node", "n1", "--http", "10.0.0.5:8080"}, "--http 10.0.0.5:8080" + lanRule},
      {{"--node", "n1", "--allow-lan=false", "--http", "10.0.0.5:8080"}, "--http 10.0.0.5:8080" + lanRule},
      // An address that cannot be used is named before one that needs --allow-lan.
      {{"--node", "n1", "--socks", "0.0.0.0:1", "--http", "x"}, "--http must be a valid IPv4:port to listen on"},
  };
  for (const auto& [args, message] : rules) {
    const Outcome outcome = connectWith(args);
    // Together with the exact message below, an empty diagnostic shows that settling refused the
    // case and not the parser.
    EXPECT_EQ(outcome.diagnostic, "") << message;
    ASSERT_FALSE(outcome.settled.ok()) << message;
    EXPECT_EQ(outcome.settled.error().message(), message);
  }
}

TEST(ConnectOptions, UsageListing) {
  std::ostringstream diagnostics;
  AccountOptions options;
  FlagSet flags("account connect", diagnostics);
  registerConnectOptions(flags, options);
  flags.printUsage();
  // The whole text is compared, so a change to a flag's help, order or default must be made here
  // too.
  EXPECT_EQ(diagnostics.str(),
            "Usage of account connect:\n"
            "  -allow-lan\n    \tallow listening addresses other than loopback (the proxy has no authentication)\n"
            "  -http string\n    \talso serve an HTTP proxy on this IPv4:port\n"
            "  -node string\n    \tauthorized node ID\n"
            "  -quiet\n    \tprint only errors\n"
            "  -socks string\n    \tSOCKS5 proxy listening IPv4:port (default \"127.0.0.1:1080\")\n");
}

}  // namespace
}  // namespace halvirvpn::account
