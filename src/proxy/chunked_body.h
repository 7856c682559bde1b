// Where a chunked body ends (RFC 9112 section 7.1), found as its bytes pass
// on their way: chunk sizes, their data, the last chunk and the trailer
// section. It keeps none of the bytes, only its place in them, so a body of
// any length costs a few words. Threads: none (see step.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/step.h"

namespace halvirvpn::proxy::http {

// A chunk-size line (size and extensions) and the trailer section are each
// kept within these; their bytes are not, only counted.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
inline constexpr std::size_t kMaxTrailerBytes = 16 * 1024;

struct BodyEnd {
  friend bool operator==(const BodyEnd&, const BodyEnd&) = default;
};
// Framing that cannot be read the same way by every peer; the connection
// cannot go on.
struct Malformed {
  friend bool operator==(const Malformed&, const Malformed&) = default;
};

class ChunkedBody {
 public:
  // NeedMore: all of `piece` belongs to the body, which goes on. Done::consumed:
  // the bytes of `piece` up to the body's end; the rest is the next message.
  Step<BodyEnd, Malformed> feed(std::span<const std::byte> piece);

 private:
  enum class State { Size, Extension, SizeEnd, Data, DataReturn, DataEnd, Trailer, TrailerEnd, Ended };
  // Takes one byte outside chunk data; false when the framing is malformed.
  bool take(char c);

  State state_ = State::Size;
  std::uint64_t size_ = 0;   // of the chunk whose size line is being read
  std::size_t digits_ = 0;
  std::size_t lineBytes_ = 0;
  std::uint64_t left_ = 0;   // of the chunk's data
  std::size_t trailerBytes_ = 0;
  bool emptyLine_ = true;    // the trailer line being read has nothing yet
};

}  // namespace halvirvpn::proxy::http
