// The SOCKS5 readers and the datagram header.
//
// Input: one byte that says how many of the next bytes choose piece sizes
// (up to 8), those sizes, then a client's bytes: a greeting, then a request.
// Fed in those pieces each reader answers as it does fed whole, never counts
// more bytes than it was given, and a request it reads is the bytes that
// encode it. A datagram header that parses encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxy/socks5.h"
#include "proxy/socks5_address.h"
#include "support/proxy_feed.h"

using namespace halvirvpn;
using namespace halvirvpn::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeBytes = std::min(std::size_t(data[0] % 9), size - 1);
  const std::vector<std::size_t> sizes(data + 1, data + 1 + sizeBytes);
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1 + sizeBytes, size - 1 - sizeBytes);

  if (const auto datagram = socks5::parseDatagram(input)) {
    if (datagram->data.data() + datagram->data.size() != input.data() + input.size()) __builtin_trap();
    const auto again = socks5::encodeDatagram(datagram->destination, datagram->data);
    if (!std::ranges::equal(again, input)) __builtin_trap();
  }

  const auto greeting = feedInPieces<socks5::GreetingReader>(input, sizes);
  if (greeting != feedInPieces<socks5::GreetingReader>(input)) __builtin_trap();
  const auto* greeted = std::get_if<Done<socks5::Method>>(&greeting);
  if (greeted == nullptr) return 0;
  const auto rest = input.subspan(greeted->consumed);

  const auto request = feedInPieces<socks5::RequestReader>(rest, sizes);
  if (request != feedInPieces<socks5::RequestReader>(rest)) __builtin_trap();
  if (const auto* done = std::get_if<Done<socks5::Request>>(&request)) {
    std::vector<std::byte> encoded{std::byte(socks5::kVersion), std::byte(done->value.command), std::byte(0)};
    socks5::appendAddress(encoded, done->value.destination);
    if (!std::ranges::equal(encoded, rest.first(done->consumed))) __builtin_trap();
  }
  return 0;
}
