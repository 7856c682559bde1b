// Reading the engine's configuration text (wireguard_engine.h) as its users
// need it: the settings in their order, each as a key and a value.
#pragma once

#include <string_view>

#include "base/text.h"

namespace halvirvpn::engine {

// Calls `fn(key, value)` for each "key=value" line of `text`, the value
// without white space around it (a CR before the line feed is some); lines
// without "=" are passed over.
template <typename Fn>
void forEachSetting(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    fn(line.substr(0, equals), base::trimUnicodeSpace(line.substr(equals + 1)));
  }
}

}  // namespace halvirvpn::engine
