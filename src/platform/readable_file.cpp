// What reading files shares on both platforms, above each one's positional
// read.
#include <sodium.h>

#include <algorithm>

#include "platform/files.h"

namespace halvirvpn::platform {

base::Status ReadableFile::readAt(std::uint64_t offset, std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = readSomeAt(offset, out);
    if (!n) return n.error();
    if (*n == 0) return base::Error(fmt::format("read {}: the file ends before offset {}", path_, offset + out.size()));
    offset += *n;
    out = out.subspan(*n);
  }
  return base::Status::success();
}

// The content goes straight into its final buffer, sized from the file (one
// byte more shows whether it grew); a buffer that must still grow is wiped
// before it is let go, as is everything read when an error ends the read.
base::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  auto file = openForReading(path);
  if (!file) return file.error();
  std::string content(std::size_t(std::min<std::uint64_t>(maxBytes, file->size() + 1)), '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    if (got == content.size()) {
      std::string larger(std::min(maxBytes, content.size() * 2), '\0');
      std::copy_n(content.data(), got, larger.data());
      sodium_memzero(content.data(), content.size());
      content.swap(larger);
    }
    auto n = file->readSomeAt(got, std::as_writable_bytes(std::span(content).subspan(got)));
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
