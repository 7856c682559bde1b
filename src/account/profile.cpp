#include "account/profile.h"

#include <array>

#include "account/request.h"
#include "account/sealed_secret.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "platform/files.h"

namespace halvirvpn::account {
namespace {

// A profile is one small JSON object; anything larger is not one.
constexpr std::size_t kMaxProfileBytes = 1 << 20;

constexpr std::array<std::pair<const char*, std::string AccountProfile::*>, 5> kMembers{{
    {"url", &AccountProfile::URL},
    {"username", &AccountProfile::Username},
    {"token", &AccountProfile::Token},
    {"private_key", &AccountProfile::PrivateKey},
    {"public_key", &AccountProfile::PublicKey},
}};

// Reads the profile members of a JSON object (unknown members ignored). The
// reader works in wiping memory, so no copy of the text outlives it.
std::optional<AccountProfile> parseProfile(std::string_view text) {
  const auto parsed = base::json::parseSecret(text);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  AccountProfile profile;
  for (const auto& [key, field] : kMembers) {
    if (!parsed->is_object()) break;
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    (profile.*field).assign(it->get_ref<const base::SecretString&>());
  }
  return profile;
}

}  // namespace

AccountProfile::~AccountProfile() {
  base::wipeString(Token);
  base::wipeString(PrivateKey);
}

base::Result<std::string> AccountProfile::request(const base::ContextPtr& ctx, std::string_view method,
                                                  std::string_view path, std::optional<std::string> body) const {
  return accountRequest(ctx, URL, Token, method, path, std::move(body));
}

base::Status saveAccountProfile(const std::string& path, const AccountProfile& profile) {
  // Built and encoded in wiping memory: neither the tree nor any buffer the
  // encoder outgrew keeps the token or the key.
  base::SecretOrderedJson record = base::SecretOrderedJson::object();
  for (const auto& [key, field] : kMembers) record[key] = std::string_view(profile.*field);
  const base::SecretString plaintext = record.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  auto sealed = sealLocalSecretJSON(plaintext);
  if (!sealed) return base::makeError("cannot encrypt account profile");
  return writeAccountProfileFile(path, *sealed);
}

base::Result<AccountProfile> loadAccountProfile(const std::string& path) {
  auto content = platform::readFile(path, kMaxProfileBytes + 1);
  if (!content) return content.error();
  const base::WipeOnExit wipeContent(*content);
  const base::Error invalid("invalid account profile");
  if (content->size() > kMaxProfileBytes) return invalid;
  auto envelope = parseSealedEnvelope(*content);
  if (!envelope) {
    // A plaintext profile is read as it is; the next save seals it.
    auto plain = parseProfile(*content);
    if (!plain) return invalid;
    return std::move(*plain);
  }
  auto blob = decodeSealedData(envelope->Data);
  if (!blob) return invalid;
  auto plaintext = unprotectAccountProfile(*blob);
  base::secureZero(*blob);
  if (!plaintext) return base::makeError("cannot decrypt account profile");
  auto profile = parseProfile(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  base::secureZero(*plaintext);
  if (!profile) return invalid;
  return std::move(*profile);
}

}  // namespace halvirvpn::account
