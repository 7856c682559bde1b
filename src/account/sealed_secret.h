// Secrets on disk: sealed for the current user inside the envelope
// {"format":"dpapi-v1","data":"<base64>"} and written by an atomic replace.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvirvpn::account {

inline constexpr std::string_view kSealedFormat = "dpapi-v1";

struct AccountProfileEnvelope {
  std::string Format;  // "format"
  std::string Data;    // "data", the sealed blob in standard base64
};

// The envelope when `text` is one, with the sealed format and data present.
std::optional<AccountProfileEnvelope> parseSealedEnvelope(std::string_view text);
// The sealed blob of an envelope, decoded strictly; fails on an empty blob.
base::Result<std::vector<std::byte>> decodeSealedData(std::string_view data);

// Seals any JSON text; the result is the exact file content.
base::Result<std::string> sealLocalSecretJSON(std::string_view plaintext);
// The inverse of sealLocalSecretJSON; accepts only a sealed envelope.
base::Result<std::string> openLocalSecretJSON(std::string_view fileContent);

base::Result<std::vector<std::byte>> protectAccountProfile(std::span<const std::byte> plaintext);
base::Result<std::vector<std::byte>> unprotectAccountProfile(std::span<const std::byte> sealed);

// Creates or replaces `path` in one step through a temporary ".account-<n>"
// file beside it (0600, folder 0700). On failure the old file survives and
// no temporary file is left.
base::Status writeAccountProfileFile(const std::string& path, std::string_view content);

}  // namespace halvirvpn::account
