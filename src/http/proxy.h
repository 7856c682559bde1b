// The proxy rules of the standard environment variables, decided here rather
// than left to the HTTP library, whose defaults differ in the details.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace halvirvpn::http {

// The port a request to `url` goes to: its own, else its scheme's default.
std::uint16_t effectivePort(const Url& url);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnv(const std::string& name);

// The proxy URL for a request to `target`, or nullopt for a direct
// connection. HTTPS_PROXY serves https and HTTP_PROXY serves http (upper case
// first, then lower case); an empty value means none. NO_PROXY lists
// exclusions: "*", IP addresses, CIDR prefixes and domain names (a name
// matches itself and its subdomains, ".name" only the subdomains), each
// optionally with ":port". Loopback destinations (localhost, 127.0.0.0/8,
// ::1) are never proxied. A proxy value without a scheme means http://.
std::optional<std::string> proxyFor(const Url& target, const EnvLookup& env = processEnv);

}  // namespace halvirvpn::http
