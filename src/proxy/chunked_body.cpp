/*
 * Follows a chunked body's framing with a state machine whose place survives any split of the
 * input between calls. feed() skips chunk data in bulk and hands each other byte to take(), which
 * checks it and moves the state on. Nothing resets the object, and some states advance even on a
 * wrong byte, so feeding must stop at Done or Failed.
 */
#include "proxy/chunked_body.h"

#include <algorithm>
#include <optional>

#include "proxy/http_head.h"

namespace halvirvpn::proxy::http {
namespace {

// 16 hex digits fill 64 bits.
constexpr std::size_t kMaxSizeDigits = 16;

std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

Step<BodyEnd, Malformed> ChunkedBody::feed(std::span<const std::byte> piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    if (state_ == State::Data) {
      // Compared in 64 bits, so a chunk size wider than std::size_t is not cut before the minimum
      // is taken.
      const std::size_t take = std::size_t(std::min<std::uint64_t>(left_, piece.size() - i));
      i += take;
      left_ -= take;
      if (left_ == 0) state_ = State::DataReturn;
      continue;
    }
    if (!take(char(piece[i++]))) return Failed<Malformed>{};
    if (state_ == State::Ended) return Done<BodyEnd>{{}, i};
  }
  return NeedMore{};
}

bool ChunkedBody::take(char c) {
  switch (state_) {
    case State::Size:
      if (const auto digit = hexValue(c)) {
        // Leading zeros count as digits too. The cap keeps size_ from overflowing; "1a" gives 1 *
        // 16 + 10 = 26.
        if (digits_ == kMaxSizeDigits) return false;
        size_ = size_ * 16 + *digit;
        ++digits_;
        return true;
      }
      if (digits_ == 0) return false;
      if (c == '\r') {
        state_ = State::SizeEnd;
        return true;
      }
      // Extensions (";name=value", perhaps after spaces) are passed on unread.
      if (c != ';' && c != ' ' && c != '\t') return false;
      state_ = State::Extension;
      // Counts the digits and this separator: "1a;" enters the extension at 3 bytes.
      lineBytes_ = digits_ + 1;
      return true;
    case State::Extension:
      if (c == '\r') {
        state_ = State::SizeEnd;
        return true;
      }
      return isFieldText(c) && ++lineBytes_ <= kMaxChunkLineBytes;
    case State::SizeEnd:
      if (c != '\n') return false;
      left_ = size_;
      state_ = size_ == 0 ? State::Trailer : State::Data;
      size_ = 0;
      digits_ = 0;
      return true;
    case State::Data: return false;  // feed() passes data by the chunk
    case State::DataReturn:
      state_ = State::DataEnd;
      return c == '\r';
    case State::DataEnd:
      state_ = State::Size;
      return c == '\n';
    case State::Trailer:
      if (++trailerBytes_ > kMaxTrailerBytes) return false;
      if (c == '\r') {
        state_ = State::TrailerEnd;
        return true;
      }
      emptyLine_ = false;
      return isFieldText(c);
    case State::TrailerEnd:
      if (c != '\n') return false;
      // Still true only when the line's CR was its first byte, so that CR LF ends the body;
      // otherwise another trailer line follows.
      state_ = emptyLine_ ? State::Ended : State::Trailer;
      emptyLine_ = true;
      return true;
    case State::Ended: return false;
  }
  return false;
}

}  // namespace halvirvpn::proxy::http
