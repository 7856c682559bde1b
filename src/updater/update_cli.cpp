#include "updater/update_cli.h"

#include <string>

#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/layout.h"
#include "updater/manifest.h"
#include "updater/version.h"

namespace halvirvpn::updater {
namespace {

int fail(std::ostream& err, const std::string& message) {
  err << "halvirvpn: " << message << "\n" << std::flush;
  return 1;
}

bool writeLine(std::ostream& out, const std::string& line) {
  out << line << "\n" << std::flush;
  return static_cast<bool>(out);
}

}  // namespace

int runUpdateCheckCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err) {
  // Without a root the check still answers: built-in version, not configured.
  const std::string root = installRoot().value_or("");
  const auto client = updaterHTTPClient();
  auto status = checkForUpdate(ctx, *client, root, kBuiltInVersion);
  if (!status) return fail(err, status.error().message());
  if (!writeLine(out, encodeUpdateStatus(*status))) return fail(err, "could not write update status");
  return 0;
}

int runUpdateCLI(const base::ContextPtr& ctx, std::ostream& out, std::ostream& err) {
  const auto root = installRoot();
  if (!root) return fail(err, "update requires a managed installation root");
  const auto client = updaterHTTPClient();
  auto outcome = applyUpdate(ctx, *client, *root, kBuiltInVersion);
  if (!outcome) return fail(err, outcome.error().message());
  const std::string& version = outcome->status.CurrentVersion;
  const std::string line = outcome->updated ? "Updated to " + version : "Already up to date (" + version + ")";
  if (!writeLine(out, line)) return fail(err, "could not write update result");
  return 0;
}

}  // namespace halvirvpn::updater
