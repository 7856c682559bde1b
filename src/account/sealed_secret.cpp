/*
 * Seals secret text for the current user, wraps it in a small JSON envelope, and reverses both
 * steps; it also writes such content to disk by replacing the target file. Sealing runs from
 * plaintext through the platform call and base64 to the envelope, and opening runs the same path
 * backwards. The intermediate byte buffers are zeroed once converted. Writing is separate and
 * takes finished content, so a caller seals first and then writes.
 */
#include "account/sealed_secret.h"

#include <cstdint>

#include "base/codec.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "platform/files.h"
#include "platform/seal.h"

namespace halvirvpn::account {
namespace {

constexpr std::string_view kTemporaryPrefix = ".account-";
// Random names collide almost never; the bound only keeps a broken folder
// from looping forever.
constexpr int kTemporaryNameAttempts = 10000;

std::string joinPath(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == platform::kPathSeparator) return folder + std::string(name);
  return folder + platform::kPathSeparator + std::string(name);
}

// Draws random names until one can be created exclusively. Only a name that already exists leads
// to another try; any other error returns at once, and the last permitted attempt returns its own
// error. The file sits in the target's folder so that the later replace stays within it.
base::Result<platform::WritableFile> createTemporaryBeside(const std::string& folder) {
  for (int attempt = 0;; ++attempt) {
    std::uint32_t number = 0;
    base::randomBytes(std::as_writable_bytes(std::span(&number, 1)));
    auto file = platform::createExclusive(joinPath(folder, std::string(kTemporaryPrefix) + std::to_string(number)),
                                          platform::kPrivateFileMode);
    if (file || file.error().kind() != base::Error::Kind::AlreadyExists || attempt + 1 == kTemporaryNameAttempts) {
      return file;
    }
  }
}

}  // namespace

// An empty optional means "not a sealed envelope", which loadAccountProfile takes as its cue to
// try a plaintext profile. Members other than the two read here are ignored.
std::optional<AccountProfileEnvelope> parseSealedEnvelope(std::string_view text) {
  // The text may be a plaintext record instead: read in wiping memory.
  const auto parsed = base::json::parseSecret(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  AccountProfileEnvelope envelope;
  for (auto [key, field] : {std::pair{"format", &envelope.Format}, std::pair{"data", &envelope.Data}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    field->assign(it->get_ref<const base::SecretString&>());
  }
  // Missing or null members were skipped above and are still empty, so this test rejects them
  // along with an unknown format.
  if (envelope.Format != kSealedFormat || envelope.Data.empty()) return std::nullopt;
  return envelope;
}

base::Result<std::vector<std::byte>> decodeSealedData(std::string_view data) {
  auto blob = base::base64Decode(data, /*ignoreLineBreaks=*/true);
  if (!blob || blob->empty()) return base::makeError("invalid encrypted secret envelope");
  return blob;
}

// Empty input is refused before the platform call and an empty result is turned into an error, so
// success means at least one byte. unprotectAccountProfile keeps the same rule in the other
// direction.
base::Result<std::vector<std::byte>> protectAccountProfile(std::span<const std::byte> plaintext) {
  if (plaintext.empty()) return base::makeError("empty account profile");
  auto sealed = platform::sealForCurrentUser(plaintext);
  if (sealed && sealed->empty()) return base::makeError("empty account profile data");
  return sealed;
}

base::Result<std::vector<std::byte>> unprotectAccountProfile(std::span<const std::byte> sealed) {
  if (sealed.empty()) return base::makeError("empty account profile");
  auto plaintext = platform::unsealForCurrentUser(sealed);
  if (plaintext && plaintext->empty()) return base::makeError("empty account profile data");
  return plaintext;
}

base::Result<std::string> sealLocalSecretJSON(std::string_view plaintext) {
  auto blob = protectAccountProfile(base::asBytes(plaintext));
  if (!blob) return blob.error();
  base::json::OrderedJson envelope = {{"format", kSealedFormat}, {"data", base::base64Encode(*blob)}};
  base::secureZero(*blob);
  return base::json::encode(envelope) + "\n";
}

// Unlike loadAccountProfile, this has no plaintext fallback. The returned string holds the secret
// in clear, so wiping it falls to the caller.
base::Result<std::string> openLocalSecretJSON(std::string_view fileContent) {
  auto envelope = parseSealedEnvelope(fileContent);
  if (!envelope) return base::makeError("unencrypted or invalid secret envelope");
  auto blob = decodeSealedData(envelope->Data);
  if (!blob) return blob.error();
  auto plaintext = unprotectAccountProfile(*blob);
  base::secureZero(*blob);
  if (!plaintext) return plaintext.error();
  std::string text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  base::secureZero(*plaintext);
  return text;
}

// The folder check runs before anything is created. The content then goes to a temporary file, and
// the target is not touched until that file has been written and closed without error.
base::Status writeAccountProfileFile(const std::string& path, std::string_view content) {
  const std::string folder = platform::parentDirectory(path);
  HALVIRVPN_TRY(platform::checkOwnFolders(path));
  HALVIRVPN_TRY(platform::createDirectories(folder, platform::kPrivateFolderMode));
  auto file = createTemporaryBeside(folder);
  if (!file) return file.error();
  const std::string temporary = file->path();
  base::Status status = file->write(content);
  // Close runs even after a failed write, so the handle is released before the removal below. Its
  // own error counts only if the write succeeded, which keeps the first failure as the one
  // reported.
  base::Status closed = file->close();
  if (status) status = closed;
  if (status) status = platform::replaceFile(temporary, path);
  // After a successful replace the name is gone and this removal fails quietly.
  (void)platform::removeFile(temporary);
  return status;
}

}  // namespace halvirvpn::account
