#include "account/profile.h"

#include <array>

#include "account/request.h"
#include "account/sealed_secret.h"
#include "account/secret_json.h"
#include "base/codec.h"
#include "base/json.h"
#include "platform/files.h"

namespace halvirvpn::account {
namespace {

// A profile is one small JSON object; anything larger is not one.
constexpr std::size_t kMaxProfileBytes = 1 << 20;

constexpr std::array<std::pair<const char*, std::string accountProfile::*>, 5> kMembers{{
    {"url", &accountProfile::URL},
    {"username", &accountProfile::Username},
    {"token", &accountProfile::Token},
    {"private_key", &accountProfile::PrivateKey},
    {"public_key", &accountProfile::PublicKey},
}};

// Reads the profile members of a JSON object (unknown members ignored); the
// parsed copy of the text is wiped.
std::optional<accountProfile> parseProfile(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  std::optional<accountProfile> profile;
  if (parsed->is_object() || parsed->is_null()) {
    profile.emplace();
    for (const auto& [key, field] : kMembers) {
      if (!parsed->is_object()) break;
      auto it = parsed->find(key);
      if (it == parsed->end() || it->is_null()) continue;
      if (!it->is_string()) {
        profile.reset();
        break;
      }
      (*profile).*field = it->get<std::string>();
    }
  }
  wipeStrings(*parsed);
  return profile;
}

}  // namespace

accountProfile::~accountProfile() {
  base::secureZero(Token);
  base::secureZero(PrivateKey);
}

base::Result<std::string> accountProfile::request(const base::ContextPtr& ctx, std::string_view method,
                                                  std::string_view path, std::optional<std::string> body) const {
  return accountRequest(ctx, URL, Token, method, path, std::move(body));
}

base::Status saveAccountProfile(const std::string& path, const accountProfile& profile) {
  base::json::OrderedJson record = base::json::OrderedJson::object();
  for (const auto& [key, field] : kMembers) record[key] = profile.*field;
  std::string plaintext = base::json::encode(record);
  wipeStrings(record);
  auto sealed = sealLocalSecretJSON(plaintext);
  base::secureZero(plaintext);
  if (!sealed) return base::makeError("cannot encrypt account profile");
  return writeAccountProfileFile(path, *sealed);
}

base::Result<accountProfile> loadAccountProfile(const std::string& path) {
  auto content = platform::readFile(path, kMaxProfileBytes + 1);
  if (!content) return content.error();
  const base::Error invalid("invalid account profile");
  if (content->size() > kMaxProfileBytes) return invalid;
  auto envelope = parseSealedEnvelope(*content);
  if (!envelope) {
    // A plaintext profile is read as it is; the next save seals it.
    auto plain = parseProfile(*content);
    base::secureZero(*content);
    if (!plain) return invalid;
    return std::move(*plain);
  }
  base::secureZero(*content);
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
