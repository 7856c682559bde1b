// Checks of texts that come from settings files and manifests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace halvirvpn::updater {

// Without white space (space, tab, line feed, carriage return, vertical tab,
// form feed) at both ends.
std::string_view trimSpace(std::string_view text);

// ASCII letters compared without regard to case, everything else exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// An absolute https URL with a host and without user information. Query and
// fragment are left to the caller.
base::Result<base::Url> validateHTTPSURL(std::string_view text);

// 64 hexadecimal digits in either letter case.
base::Status validateSHA256(std::string_view text);

}  // namespace halvirvpn::updater
