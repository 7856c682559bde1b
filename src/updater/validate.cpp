#include "updater/validate.h"

#include <algorithm>

#include "base/codec.h"

namespace halvirvpn::updater {
namespace {

constexpr std::size_t kSHA256Bytes = 32;
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

}  // namespace

std::string_view trimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

base::Result<base::Url> validateHTTPSURL(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url || url->scheme != "https" || url->host.empty() || url->userInfo) {
    return base::makeError("URL must use HTTPS and include a host");
  }
  return std::move(*url);
}

base::Status validateSHA256(std::string_view text) {
  const auto digest = base::hexDecode(text);
  if (!digest || digest->size() != kSHA256Bytes) {
    return base::makeError("update asset SHA256 must be 64 hexadecimal characters");
  }
  return base::Status::success();
}

}  // namespace halvirvpn::updater
