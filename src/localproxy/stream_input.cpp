/*
 * Hands out a connection's bytes from one buffer, refilled by a single read once all of it is
 * used; a span from piece() points into that buffer and holds only until it next changes.
 */
#include "localproxy/stream_input.h"

#include <algorithm>

namespace halvirvpn::localproxy {

bool StreamInput::fill() {
  if (ended_) return false;
  pending_.resize(kReadBytes);
  offset_ = 0;
  auto n = source_.read(pending_);
  // A failed read leaves ended_ false, which is how piece() tells an error from the end of the
  // stream.
  pending_.resize(n ? *n : 0);
  ended_ = n && *n == 0;
  return !pending_.empty();
}

std::optional<std::span<const std::byte>> StreamInput::piece(std::size_t most) {
  if (empty() && !fill()) {
    if (!ended_) return std::nullopt;
    return std::span<const std::byte>();
  }
  const std::size_t count = std::min(most, pending_.size() - offset_);
  const auto bytes = std::span<const std::byte>(pending_).subspan(offset_, count);
  offset_ += count;
  return bytes;
}

std::vector<std::byte> StreamInput::take() {
  std::vector<std::byte> rest(pending_.begin() + std::ptrdiff_t(offset_), pending_.end());
  pending_.clear();
  offset_ = 0;
  return rest;
}

}  // namespace halvirvpn::localproxy
