/*
 * Creates a node from a settings file and stores the credential the service returns in a new file.
 * The settings are checked and the token file is created before the request, so a bad path fails
 * before a node is asked for. Everything after that runs to one shared end, where the file is
 * closed and, on failure, removed.
 */
#include "account/actions.h"

#include "account/request.h"
#include "base/codec.h"
#include "platform/files.h"

namespace halvirvpn::account {
namespace {

constexpr std::size_t kMaxNodeSettingsBytes = 32768;

}  // namespace

base::Result<AccountResult> createAccountNode(const base::ContextPtr& ctx, const std::string& settingsPath,
                                              const std::string& tokenPath, const AccountProfile& profile) {
  if (settingsPath.empty() || tokenPath.empty()) {
    return base::makeError("create-node requires --settings and --token-file");
  }
  // The extra byte lets the size check tell 32768 bytes, which pass, from more.
  auto settings = platform::readFile(settingsPath, kMaxNodeSettingsBytes + 1);
  if (!settings) {
    // A folder opens like a file but cannot be read as one.
    auto kind = platform::fileKind(settingsPath);
    const bool folder = kind && *kind == platform::FileKind::Directory;
    return base::makeError(folder ? "invalid node settings" : "cannot open node settings");
  }
  // compact serves only as a syntax check; the text is sent as it was read.
  if (settings->size() > kMaxNodeSettingsBytes || !base::json::compact(*settings)) {
    return base::makeError("invalid node settings");
  }
  // A node credential is never written over an existing file.
  auto tokenFile = platform::createExclusive(tokenPath, platform::kPrivateFileMode);
  if (!tokenFile) return base::makeError("cannot create a new node token file");

  base::Status tokenSaved;
  std::string line;
  auto reply = profile.request(ctx, "POST", "/v1/nodes", std::move(*settings));
  if (!reply) {
    tokenSaved = reply.error();
  } else {
    auto token = replyTextMember(*reply, "agent_token");
    base::secureZero(*reply);
    if (!token) {
      tokenSaved = token.error();
    } else if (token->empty()) {
      tokenSaved = base::makeError("control service did not return a node token");
    } else {
      // Reserved in full so that appending does not reallocate and leave an unwiped copy of the
      // token behind.
      line.reserve(token->size() + 1);
      line.append(*token).push_back('\n');
      base::secureZero(*token);
      tokenSaved = tokenFile->write(line);
      base::secureZero(line);
    }
  }
  // A write error may show only at close; an earlier error keeps precedence.
  const base::Status closed = tokenFile->close();
  if (tokenSaved && !closed) tokenSaved = base::makeError("cannot save node token");
  if (!tokenSaved) {
    // No credential file is left behind unless the whole token is in it.
    (void)platform::removeFile(tokenPath);
    return tokenSaved.error();
  }
  return AccountResult(base::json::Json{{"created", true}});
}

}  // namespace halvirvpn::account
