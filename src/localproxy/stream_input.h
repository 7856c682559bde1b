// The bytes of a connection not yet used: what a reader (src/proxy) has not
// taken, and pieces of a body on their way through. Blocking, on the
// caller's thread, within the deadlines set on the connection.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/connection.h"
#include "proxy/step.h"

namespace halvirvpn::localproxy {

class StreamInput {
 public:
  static constexpr std::size_t kReadBytes = 16 * 1024;

  explicit StreamInput(base::StreamConnection& source) : source_(source) {}

  base::StreamConnection& source() { return source_; }
  bool empty() const { return offset_ == pending_.size(); }

  // Feeds the reader until it is done or has failed; nullopt once the
  // source has gone (end of stream, an error, the deadline). After Done,
  // what followed the message stays here.
  template <typename Reader>
  auto read(Reader& reader) -> std::optional<decltype(reader.feed(std::span<const std::byte>()))> {
    for (;;) {
      if (!empty()) {
        auto step = reader.feed(std::span(pending_).subspan(offset_));
        if (std::holds_alternative<proxy::NeedMore>(step)) {
          offset_ = pending_.size();
        } else {
          std::visit(
              [this](const auto& s) {
                if constexpr (requires { s.consumed; }) offset_ += s.consumed;
              },
              step);
          return step;
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Up to `most` bytes: those pending, else what one read brings. Empty at
  // the end of the stream, nullopt on an error (a deadline, a reset).
  std::optional<std::span<const std::byte>> piece(std::size_t most);
  // The last `count` bytes of the last piece belong to what follows.
  void unread(std::size_t count) { offset_ -= count; }

  // What is pending, taken away.
  std::vector<std::byte> take();
  // Bytes read elsewhere, to come before the source's next ones.
  void give(std::span<const std::byte> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

 private:
  // Replaces what is pending (all used) by one read; false on an error or
  // the end of the stream.
  bool fill();

  base::StreamConnection& source_;
  std::vector<std::byte> pending_;
  std::size_t offset_ = 0;  // of the first byte not used yet
  bool ended_ = false;      // the source has ended its stream
};

}  // namespace halvirvpn::localproxy
