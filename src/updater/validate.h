// Checks of texts that come from settings files and manifests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/url.h"

namespace halvirvpn::updater {

// An absolute https URL with a host and without user information. Query and
// fragment are left to the caller.
base::Result<http::Url> validateHTTPSURL(std::string_view text);

// 64 hexadecimal digits in either letter case.
base::Status validateSHA256(std::string_view text);

}  // namespace halvirvpn::updater
