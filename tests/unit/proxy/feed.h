// Helpers for the proxy readers: bytes from text, and feeding a message in
// pieces of a given size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// Feeds `input` to a new reader in pieces of `pieceBytes` until it answers;
// Done::consumed then counts from the start of `input`, as if fed whole.
template <typename ReaderT>
auto feedInPieces(std::span<const std::byte> input, std::size_t pieceBytes) {
  ReaderT reader;
  std::size_t offset = 0;
  while (true) {
    const auto piece = input.subspan(offset, std::min(pieceBytes, input.size() - offset));
    auto step = reader.feed(piece);
    offset += piece.size();
    if (!std::holds_alternative<NeedMore>(step) || offset == input.size()) {
      std::visit([&](auto& s) {
        if constexpr (requires { s.consumed; }) s.consumed += offset - piece.size();
      }, step);
      return step;
    }
  }
}

// The sizes every table is fed in: one byte at a time, a few, and whole.
inline constexpr std::size_t kPieceSizes[] = {1, 3, 64, SIZE_MAX};

}  // namespace halvirvpn::proxy
