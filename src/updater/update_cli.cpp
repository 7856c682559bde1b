/*
 * Carries out the two update commands up to their exit status: each looks up the installation
 * root, makes an HTTP client, calls the updater and turns the result into one line on `out` or one
 * message on `err`. Both return 0 only once the result line has been written and flushed, and 1 on
 * failure. The check goes on without a root, while the update stops before it makes a client.
 */
#include "updater/update_cli.h"

#include <string>

#include "platform/console.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/layout.h"
#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/version.h"

namespace halvirvpn::updater {
namespace {

int fail(std::ostream& err, const std::string& message) {
  err << "halvirvpn: " << message << "\n" << std::flush;
  return 1;
}

// On a terminal the download shows its progress on standard error; the line
// ends before anything else is written there.
base::Result<UpdateOutcome> applyShowingProgress(const base::ContextPtr& ctx, http::Client& client,
                                                 const std::string& root, std::ostream& err) {
  if (!platform::standardErrorIsTerminal()) return applyUpdate(ctx, client, root, kBuiltInVersion);
  // Local to this function, so it is destroyed before the caller can print an error on the same
  // stream. The callback holds it by reference, which is enough while applyUpdate runs.
  ProgressLine line(err);
  return applyUpdate(ctx, client, root, kBuiltInVersion,
                     [&line](std::uint64_t received, std::optional<std::uint64_t> total) { line.update(received, total); });
}

bool writeLine(std::ostream& out, const std::string& line) {
  // The flush brings a failed write, such as one to a full disk, into the stream state while the
  // command can still return 1.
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
  auto outcome = applyShowingProgress(ctx, *client, *root, err);
  if (!outcome) return fail(err, outcome.error().message());
  const std::string& version = outcome->status.CurrentVersion;
  const std::string line = outcome->updated ? "Updated to " + version : "Already up to date (" + version + ")";
  if (!writeLine(out, line)) return fail(err, "could not write update result");
  return 0;
}

}  // namespace halvirvpn::updater
