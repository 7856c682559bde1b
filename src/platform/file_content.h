// Reading a whole file that may hold a secret, the same on both platforms:
// the content goes straight into its final buffer, sized from the file (one
// byte more shows whether it grew), and a buffer that must still grow is
// wiped before it is let go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include <sodium.h>

#include "base/error.h"

namespace halvirvpn::platform {

// Reads at most `maxBytes` with `read`, which fills part of the span it is
// given and returns the count, 0 at the end of the file, or an error.
template <typename Read>
base::Result<std::string> readContent(std::size_t maxBytes, std::size_t fileSize, Read read) {
  std::string content(std::min(maxBytes, fileSize + 1), '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    if (got == content.size()) {
      std::string larger(std::min(maxBytes, content.size() * 2), '\0');
      std::copy_n(content.data(), got, larger.data());
      sodium_memzero(content.data(), content.size());
      content.swap(larger);
    }
    auto n = read(std::as_writable_bytes(std::span(content).subspan(got)));
    if (!n) {
      sodium_memzero(content.data(), content.size());
      return n.error();
    }
    if (*n == 0) break;
    got += *n;
  }
  content.resize(got);
  return content;
}

}  // namespace halvirvpn::platform
