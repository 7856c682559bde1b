/*
 * Splits a UDP association's datagram into destination and payload, and builds one, with the same
 * address code as the requests; each datagram stands alone, so an address cut short is dropped
 * like a bad one.
 */
#include <algorithm>

#include "proxy/socks5.h"
#include "proxy/socks5_address.h"

namespace halvirvpn::proxy::socks5 {
namespace {

constexpr std::size_t kHeaderBytes = 3;  // RSV(2) FRAG

}  // namespace

std::optional<Datagram> parseDatagram(std::span<const std::byte> bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  const bool whole = std::ranges::all_of(bytes.first(kHeaderBytes), [](std::byte b) { return b == std::byte(0); });
  if (!whole) return std::nullopt;
  auto address = parseAddress(bytes.subspan(kHeaderBytes));
  auto* done = std::get_if<Done<Destination>>(&address);
  if (done == nullptr) return std::nullopt;
  // With an IPv4 address the payload starts at 3 + 7 = 10; a datagram of exactly 10 bytes has an
  // empty one.
  return Datagram{std::move(done->value), bytes.subspan(kHeaderBytes + done->consumed)};
}

std::vector<std::byte> encodeDatagram(const Destination& destination, std::span<const std::byte> data) {
  std::vector<std::byte> out(kHeaderBytes, std::byte(0));
  appendAddress(out, destination);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace halvirvpn::proxy::socks5
