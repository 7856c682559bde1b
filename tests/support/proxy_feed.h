// Feeding the proxy's readers (src/proxy) the way a socket might, for their
// unit tests and fuzz targets: bytes from text, and a message in pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/step.h"

namespace halvirvpn::proxy {

inline std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

inline std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(std::byte(c));
  return out;
}

inline std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `input` to a new reader in pieces whose sizes come in turn from
// `sizes` (0 counts as 1; no sizes: all at once), each in a heap block of
// exactly its size, so that a read past a piece is a sanitizer report. Stops
// at the first answer other than NeedMore or at the end of the input;
// Done::consumed then counts from the start of `input`, as if fed whole. A
// reader that claims more bytes than the piece held aborts the program.
template <typename ReaderT>
auto feedInPieces(std::span<const std::byte> input, std::span<const std::size_t> sizes = {}) {
  ReaderT reader;
  std::size_t offset = 0;
  for (std::size_t turn = 0;; ++turn) {
    const std::size_t want = sizes.empty() ? input.size() : std::max<std::size_t>(1, sizes[turn % sizes.size()]);
    const auto from = input.subspan(offset, std::min(want, input.size() - offset));
    const std::vector<std::byte> piece(from.begin(), from.end());
    auto step = reader.feed(piece);
    const bool answered = !std::holds_alternative<NeedMore>(step);
    std::visit([&](auto& s) {
      if constexpr (requires { s.consumed; }) {
        if (s.consumed > piece.size()) std::abort();
        s.consumed += offset;
      }
    }, step);
    offset += piece.size();
    if (answered || offset == input.size()) return step;
  }
}

// The sizes the unit tests feed every case in: one byte at a time, a few at
// a time, and whole.
inline constexpr std::size_t kPieceSizes[] = {1, 3, 64, SIZE_MAX};

}  // namespace halvirvpn::proxy
