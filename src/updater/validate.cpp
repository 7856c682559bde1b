/*
 * Accepts or refuses URL and digest texts by parsing them first and then testing the parsed
 * result.
 */
#include "updater/validate.h"

#include "base/codec.h"

namespace halvirvpn::updater {
namespace {

constexpr std::size_t kSHA256Bytes = 32;

}  // namespace

base::Result<http::Url> validateHTTPSURL(std::string_view text) {
  auto url = http::Url::parse(text);
  // The parse test must stay first, as the others dereference the result.
  if (!url || url->scheme != "https" || url->host.empty() || url->userInfo) {
    return base::makeError("URL must use HTTPS and include a host");
  }
  return std::move(*url);
}

base::Status validateSHA256(std::string_view text) {
  const auto digest = base::hexDecode(text);
  // 62 digits are valid hex but decode to 31 bytes, so the size test refuses them.
  if (!digest || digest->size() != kSHA256Bytes) {
    return base::makeError("update asset SHA256 must be 64 hexadecimal characters");
  }
  return base::Status::success();
}

}  // namespace halvirvpn::updater
