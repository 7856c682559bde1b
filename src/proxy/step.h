// The local proxy's protocol layer: SOCKS5 (socks5.h) and HTTP proxy
// requests (http_request.h), read from bytes as they arrive.
//
// Threads: none. This is pure code without clocks or operating-system calls;
// the relay that owns the connections feeds it. Every reader keeps at most one
// request's worth of bytes, whatever the client sends.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/address.h"

namespace halvirvpn::proxy {

// Where the client wants to go: an address, or a name still to be resolved.
struct Destination {
  std::variant<base::Ipv4Address, std::string> host;
  std::uint16_t port = 0;
  friend bool operator==(const Destination&, const Destination&) = default;
};

// What a reader says after each piece of input.
struct NeedMore {
  friend bool operator==(const NeedMore&, const NeedMore&) = default;
};
template <typename T>
struct Done {
  T value;
  // Bytes of the last piece that belong to the request; the rest is data the
  // client sent ahead of the answer, for the relay to forward.
  std::size_t consumed = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
template <typename F>
struct Failed {
  F answer;  // what to send before closing
  friend bool operator==(const Failed&, const Failed&) = default;
};
template <typename T, typename F>
using Step = std::variant<NeedMore, Done<T>, Failed<F>>;

// Feeds a parser of whole messages piece by piece. `Parse` reads the bytes
// received so far and answers NeedMore only while they are shorter than the
// message, whose length never exceeds `Capacity`; Done::consumed is then the
// message's length. A reader reads one message.
template <typename T, typename F, std::size_t Capacity, Step<T, F> (*Parse)(std::span<const std::byte>)>
class Reader {
 public:
  Step<T, F> feed(std::span<const std::byte> piece) {
    const std::size_t before = size_;
    const std::size_t take = std::min(piece.size(), Capacity - size_);
    std::copy_n(piece.begin(), take, bytes_.begin() + std::ptrdiff_t(size_));
    size_ += take;
    Step<T, F> step = Parse(std::span<const std::byte>(bytes_.data(), size_));
    if (auto* done = std::get_if<Done<T>>(&step)) done->consumed -= before;
    return step;
  }

 private:
  std::array<std::byte, Capacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace halvirvpn::proxy
