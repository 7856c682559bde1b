/*
 * Carries out the account commands that talk to the control service and yield a printable result.
 * accountAction picks a handler by name; each handler checks its options, sends a request through
 * the profile or hands the work to a helper, and returns either the service's JSON or a small
 * value built here. Login and logout also change the profile and save it, while the other handlers
 * in this code take it as const. Secrets are wiped as soon as they have been used, on failure
 * paths as well.
 */
#include "account/actions.h"

#include <fmt/format.h>

#include "account/credentials.h"
#include "account/request.h"
#include "base/codec.h"
#include "base/secret_memory.h"
#include "tunnel/keys.h"

namespace halvirvpn::account {
namespace {

using base::json::Json;

// Encodes a body that holds a secret in wiping memory; only the finished
// text leaves, and the request wipes it once sent.
std::string encodeSecretBody(const base::SecretJson& body) {
  // The replace handler turns invalid UTF-8 into replacement characters; the default handler would
  // throw on a password with such bytes.
  const base::SecretString text = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return std::string(text.data(), text.size());
}

// Signs in and stores the token, creating the device key pair on first use. Nothing is saved until
// the service has returned a token, so a refused login leaves the stored profile as it was.
base::Result<AccountResult> login(const base::ContextPtr& ctx, AccountProfile& profile,
                                  const AccountOptions& options) {
  if (options.username.empty()) return base::makeError("login requires --username");
  const std::string baseURL(trimTrailingSlashes(options.serverURL));
  // A profile that has a URL is tied to that server and user, since its device key belongs to
  // them. Trailing slashes are trimmed first, so adding one to the same URL does not count as
  // another server.
  if (!profile.URL.empty() && (baseURL != profile.URL || options.username != profile.Username)) {
    return base::makeError("use a separate --profile for another account or server");
  }
  auto credentials = readAccountLoginCredentials(ctx, options.totpStdin);
  if (!credentials) return credentials.error();

  base::SecretJson body = {{"username", std::string_view(options.username)},
                           {"password", std::string_view(credentials->password)}};
  // Without a code the member is left out entirely rather than sent as an empty string.
  if (!credentials->totp.empty()) body["totp"] = std::string_view(credentials->totp);
  auto reply = accountRequest(ctx, baseURL, "", "POST", "/v1/login", encodeSecretBody(body));
  if (!reply) return reply.error();
  auto token = replyTextMember(*reply, "token");
  // The reply text still holds the token, so it is wiped before the result is examined, which
  // covers the error returns too.
  base::secureZero(*reply);
  if (!token) return token.error();
  if (token->empty()) return base::makeError("control service did not return a login token");

  profile.URL = baseURL;
  profile.Username = options.username;
  // The old token is wiped in place first, because the move may free its buffer with the text
  // still in it.
  base::secureZero(profile.Token);
  profile.Token = std::move(*token);
  // An existing key is kept, so signing in again does not change the device's identity.
  if (profile.PrivateKey.empty()) {
    auto keys = tunnel::generateKeyPair();
    if (!keys) return base::makeError("could not generate device identity");
    profile.PrivateKey = keys->privateKey;
    profile.PublicKey = keys->publicKey;
  }
  if (!saveAccountProfile(options.profilePath, profile)) return base::makeError("cannot save local account profile");
  return AccountResult(Json{{"username", options.username}});
}

// Ends the session on the service if possible, then clears it locally. The URL, user name and
// device key stay, so a later login continues as the same device.
base::Result<AccountResult> logout(const base::ContextPtr& ctx, AccountProfile& profile, const AccountOptions& options) {
  if (profile.URL.empty() || profile.Username.empty()) return base::makeError("no local account profile");
  // The request comes before the wipe because it needs the token. A token that is not well formed
  // is only cleared locally.
  if (validAccountSessionToken(profile.Token)) {
    // Signing out locally must work even when the service cannot be reached.
    (void)profile.request(ctx, "POST", "/v1/logout");
  }
  base::secureZero(profile.Token);
  profile.Token.clear();
  if (!saveAccountProfile(options.profilePath, profile)) return base::makeError("cannot clear local account session");
  return AccountResult(Json{{"logged_out", true}});
}

// Passes a service reply through as raw JSON text, or its error unchanged.
base::Result<AccountResult> rawReply(base::Result<std::string> reply) {
  if (!reply) return reply.error();
  return AccountResult(RawJson{std::move(*reply)});
}

base::Result<AccountResult> createUser(const base::ContextPtr& ctx, const AccountProfile& profile,
                                       const AccountOptions& options) {
  if (options.username.empty()) return base::makeError("create-user requires --username");
  auto password = readAccountPassword(ctx);
  if (!password) return password.error();
  base::SecretJson body = {{"username", std::string_view(options.username)},
                           {"password", std::string_view(password->text)},
                           {"can_create_nodes", options.allowCreate}};
  return rawReply(profile.request(ctx, "POST", "/v1/admin/users", encodeSecretBody(body)));
}

// The complete list of granted nodes: trimmed pieces, empty ones dropped.
Json nodeList(std::string_view option) {
  // For example, " a, b,,c " gives ["a","b","c"], and an empty option gives an empty array. Inner
  // spaces are kept and duplicates are not removed.
  Json list = Json::array();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (true) {
    const auto comma = option.find(',');
    // Without a comma, find returns npos and substr takes the whole remainder, so the last piece
    // is handled before the loop ends.
    std::string_view piece = option.substr(0, comma);
    const auto first = piece.find_first_not_of(kSpace);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kSpace) - first + 1);
      list.push_back(std::string(piece));
    }
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  return list;
}

base::Result<AccountResult> permissions(const base::ContextPtr& ctx, const AccountProfile& profile,
                                        const AccountOptions& options) {
  if (options.username.empty()) return base::makeError("permissions requires --username");
  // All three values are sent each time. Leaving out --allow-create therefore sends its option's
  // current value, not "no change", and an empty --nodes sends an empty list.
  Json body = {{"node_ids", nodeList(options.nodeIDs)},
               {"can_create_nodes", options.allowCreate},
               {"disabled", options.disabled}};
  const std::string path = "/v1/admin/users/" + escapePathSegment(options.username) + "/permissions";
  return rawReply(profile.request(ctx, "PUT", path, base::json::encode(body)));
}

base::Result<AccountResult> check(const base::ContextPtr& ctx, const AccountProfile& profile,
                                  const AccountOptions& options) {
  if (options.nodeID.empty()) return base::makeError("check requires --node");
  auto config = enrollWithNode(ctx, profile, options.nodeID);
  if (!config) return config.error();
  return runTunnelCheck(ctx, *config);
}

}  // namespace

// Registers the device's public key with a node and returns the tunnel configuration from the
// reply. The configuration is decoded but not validated here.
base::Result<tunnel::Config> enrollWithNode(const base::ContextPtr& ctx, const AccountProfile& profile,
                                            const std::string& nodeID) {
  const Json body = {{"public_key", profile.PublicKey}};
  auto reply =
      profile.request(ctx, "POST", "/v1/nodes/" + escapePathSegment(nodeID) + "/enroll", base::json::encode(body));
  if (!reply) return reply.error();
  auto config = tunnel::decodeConfig(*reply);
  // Wiped before the decode result is checked, so a malformed reply does not stay in memory
  // either.
  base::secureZero(*reply);
  if (!config) return base::makeError("invalid control service response");
  // The device key never comes from the service.
  base::secureZero(config->PrivateKey);
  config->PrivateKey = profile.PrivateKey;
  return config;
}

// Keeps a user name or node id within one path segment: "a/b c" becomes "a%2Fb%20c", so a slash
// cannot add a path level. A percent sign is escaped as well, so text that is already escaped gets
// escaped again.
std::string escapePathSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The cast keeps bytes above 0x7F from
      // turning negative where char is signed.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

base::Result<AccountResult> accountAction(const base::ContextPtr& ctx, std::string_view command,
                                          AccountProfile& profile, const AccountOptions& options) {
  if (command == "login") return login(ctx, profile, options);
  if (command == "logout") return logout(ctx, profile, options);
  // These three command names are also the last part of their service paths, so renaming a command
  // here would change the request.
  if (command == "session" || command == "nodes" || command == "traffic") {
    return rawReply(profile.request(ctx, "GET", "/v1/" + std::string(command)));
  }
  if (command == "users") return rawReply(profile.request(ctx, "GET", "/v1/admin/users"));
  if (command == "create-user") return createUser(ctx, profile, options);
  if (command == "permissions") return permissions(ctx, profile, options);
  if (command == "check") return check(ctx, profile, options);
  if (command == "create-node") return createAccountNode(ctx, options.settingsPath, options.tokenPath, profile);
  return base::makeError("unknown account command");
}

}  // namespace halvirvpn::account
