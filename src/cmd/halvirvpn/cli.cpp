/*
 * Picks the command from the first argument, runs it or hands it to the updater or account code,
 * and returns the exit status. Refusals made here go through fail(), which writes one prefixed
 * line to the error stream and yields 1.
 */
#include "cmd/halvirvpn/cli.h"

#include <string_view>

#include "account/account_cli.h"
#include "base/build_settings.h"
#include "nodehost/host_node.h"
#include "updater/update_cli.h"

namespace halvirvpn::cmd {
namespace {

constexpr std::string_view kHelp =
    "HalvirNet client\n"
    "\n"
    "  halvirvpn version\n"
    "  halvirvpn update [--check]\n"
    "  halvirvpn account help\n";

int fail(std::ostream& err, std::string_view message) {
  err << "halvirvpn: " << message << '\n';
  err.flush();
  return 1;
}

}  // namespace

int runCLIContext(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, base::ContextPtr ctx) {
  if (!ctx) ctx = base::Context::background();
  // No arguments give an empty word, which matches no command and ends at the sign-in message.
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args.front());
  if (word == "-h" || word == "help" || word == "--help") {
    out << kHelp;
    out.flush();
    return 0;
  }
  if (word == "version") {
    if (args.size() > 1) return fail(err, "version does not accept arguments");
    out << base::settings::kProgramVersion << '\n';
    out.flush();
    // Tested only after the flush, so that a failed write is reported as well.
    return out ? 0 : fail(err, "could not write version");
  }
  if (word == "update") {
    if (args.size() == 1) return updater::runUpdateCLI(ctx, out, err);
    if (args.size() == 2 && args[1] == "--check") return updater::runUpdateCheckCLI(ctx, out, err);
    return fail(err, "use \"update --check\" or \"update\"");
  }
  // Skipping the first argument is valid because a matching word proves there is one.
  if (word == "account") return account::runAccountCLI(ctx, {args.begin() + 1, args.end()}, out, err, nodehost::runAccountHostNode);
  if (word == "check" || word == "keygen") {
    return fail(err, "sign in with \"account login\" before using local tunnel commands");
  }
  return fail(err, "sign in with \"account login\" before using HalvirNet");
}

}  // namespace halvirvpn::cmd
