// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::platform::windows {

// `text` as UTF-16. Fails for bytes that are not UTF-8 and for a NUL
// character, which no Windows name or value can carry.
base::Result<std::wstring> widen(std::string_view text);

// `text` as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace halvirvpn::platform::windows
