// The update-manifest verification key built into the program: the standard
// base64 text of the 256-byte big-endian RSA modulus (exponent 65537).
#pragma once

#include <string_view>

namespace halvirvpn::updater {

// Defined alone in its own source so that a build can link the same program
// against another key (the tests' key) by supplying this one symbol.
std::string_view pinnedUpdateManifestPublicKeyText();

}  // namespace halvirvpn::updater
