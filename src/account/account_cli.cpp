/*
 * Runs one account command from its argument list to an exit status. The arguments are parsed into
 * options, the profile path is resolved and its folders checked, the profile is loaded, and
 * commands other than login and logout must hold a session. Then host-node and connect take over
 * with their own handling, while the rest go through accountAction and have their result printed
 * as one line of JSON. Failures travel back as a status, and its message is printed in one place.
 */
#include "account/account_cli.h"

#include <string_view>

#include "account/actions.h"
#include "account/connect.h"
#include "account/flags.h"
#include "account/options.h"
#include "account/profile.h"
#include "account/request.h"
#include "base/json.h"
#include "platform/files.h"

namespace halvirvpn::account {
namespace {

constexpr std::string_view kAccountHelp =
    "HalvirNet account commands\n"
    "\n"
    "  halvirvpn account login --url <url> --username <user>  (password on stdin)\n"
    "  halvirvpn account login --totp-stdin ...              (password and six-digit code on two stdin lines)\n"
    "  halvirvpn account logout\n"
    "  halvirvpn account session\n"
    "  halvirvpn account nodes\n"
    "  halvirvpn account check --node <id>\n"
    "  halvirvpn account connect --node <id> [--socks <ip:port>] [--http <ip:port>] [--allow-lan] [--quiet]\n"
    "  halvirvpn account traffic\n"
    "  halvirvpn account host-node --node-id <id> --name <label> [--endpoint <ip:port>] [--listen-port 51820]\n"
    "  halvirvpn account users\n"
    "  halvirvpn account create-user --username <user> [--allow-create]  (password on stdin)\n"
    "  halvirvpn account permissions --username <user> --nodes <id,id> [--allow-create] [--disabled]\n"
    "  halvirvpn account create-node --settings <node.json> --token-file <path>\n"
    "\n"
    "All commands accept --profile <path> for an independent user or device.\n";

constexpr std::string_view kProfileFolder = "HalvirVPN";
constexpr std::string_view kProfileFile = "account.json";

// An explicit --profile value is used as given; otherwise the path is built under the user's
// configuration folder. An empty folder name counts as a failure, since the joined path would
// otherwise start at the file system root.
base::Result<std::string> profilePath(const std::string& option) {
  if (!option.empty()) return option;
  auto folder = platform::userConfigDir();
  if (!folder || folder->empty()) return base::makeError("cannot locate user configuration directory");
  return *folder + platform::kPathSeparator + std::string(kProfileFolder) + platform::kPathSeparator +
         std::string(kProfileFile);
}

// Only login may start from an empty profile, and only when the file does not exist. Any other
// read error stops login too; going on would save a new device key over a profile that merely
// could not be read.
base::Result<AccountProfile> loadProfileFor(std::string_view command, const std::string& path) {
  auto profile = loadAccountProfile(path);
  if (profile) return profile;
  if (!profile.error().notFound()) return base::makeError("cannot read account profile");
  if (command == "login") return AccountProfile{};
  return base::makeError("sign in with account login first");
}

// Text from the service is compacted and values built here are encoded, so both kinds print in the
// same form.
base::Result<std::string> encodeResult(const AccountResult& result) {
  if (const auto* raw = std::get_if<RawJson>(&result)) return base::json::compact(raw->text);
  return base::json::encode(std::get<base::json::Json>(result));
}

base::Status runCommand(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                        std::ostream& out, std::ostream& err, const HostNodeCommand& hostNode) {
  const std::string& command = args.front();
  AccountOptions options;
  FlagSet flags("account " + command, err);
  // Which flags exist depends on the command, so an unknown command is refused here, before its
  // arguments are parsed.
  if (!registerAccountOptions(command, flags, options)) {
    return base::makeError("unknown account command; use account help");
  }
  // The first argument is the command itself and is skipped. Leftover words are errors, so "nodes
  // extra" fails instead of ignoring "extra".
  if (!flags.parse({args.begin() + 1, args.end()}) || !flags.remaining().empty()) {
    return base::makeError("invalid account arguments");
  }
  auto path = profilePath(options.profilePath);
  if (!path) return path.error();
  // The resolved path is stored back because login and logout save the profile through
  // options.profilePath.
  options.profilePath = std::move(*path);
  HALVIRVPN_TRY(platform::checkOwnFolders(options.profilePath));

  auto profile = loadProfileFor(command, options.profilePath);
  if (!profile) return profile.error();
  // Login has no session yet, and logout must be able to clear one that is no longer valid.
  if (command != "login" && command != "logout") HALVIRVPN_TRY(requireAccountSession(*profile));
  if (command == "host-node") return hostNode(ctx, out, *profile, options);
  if (command == "connect") return runConnect(ctx, err, *profile, options);

  auto result = accountAction(ctx, command, *profile, options);
  if (!result) return result.error();
  auto text = encodeResult(*result);
  if (!text) return base::makeError("could not write account result");
  out << *text << '\n';
  out.flush();
  // Checked after the flush, so a closed pipe or full disk gives exit status 1 rather than a
  // silent loss of output.
  if (!out) return base::makeError("could not write account result");
  return base::Status::success();
}

}  // namespace

int runAccountCLI(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, const HostNodeCommand& hostNode) {
  // Help is answered before any profile is touched, so it works without a configuration folder or
  // a session.
  if (args.empty() || args.front() == "help") {
    out << kAccountHelp;
    out.flush();
    return 0;
  }
  const base::Status status = runCommand(ctx, args, out, err, hostNode);
  if (status) return 0;
  err << "halvirvpn: " << status.error().message() << '\n';
  err.flush();
  return 1;
}

}  // namespace halvirvpn::account
