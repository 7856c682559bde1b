// Quoting of texts inside error messages: double quotes with backslash
// escapes for the quote, the backslash and anything not printable, so an
// entry name or a version read from outside cannot forge a message.
#pragma once

#include <string>
#include <string_view>

namespace halvirvpn::updater {

std::string quote(std::string_view text);

}  // namespace halvirvpn::updater
