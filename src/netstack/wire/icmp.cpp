/*
 * Checks incoming ICMP messages and fills in headers for outgoing ones, with the checksum taken
 * over header and payload together.
 */
#include "netstack/wire/icmp.h"

#include <algorithm>

#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace halvirvpn::netstack::wire {

std::optional<IcmpView> IcmpView::parse(std::span<const std::byte> message) {
  if (message.size() < kIcmpHeaderSize) return std::nullopt;
  Checksum sum;
  // The stored checksum is summed with everything else, so an intact message comes to 0xffff.
  sum.add(message);
  if (!sum.verifies()) return std::nullopt;
  return IcmpView(message);
}

void writeIcmpHeader(std::span<std::byte> out, std::uint8_t type, std::uint8_t code, std::span<const std::byte> rest,
                     std::span<const std::byte> payload) {
  out[0] = std::byte(type);
  out[1] = std::byte(code);
  // Must be zero while the sum below runs over these same bytes.
  store16(&out[2], 0);
  std::fill_n(&out[4], 4, std::byte(0));
  // A `rest` shorter than four bytes leaves zeros behind it; a longer one is cut.
  std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), 4), &out[4]);
  Checksum sum;
  sum.add(out.first(kIcmpHeaderSize));
  sum.add(payload);
  store16(&out[2], sum.finish());
}

}  // namespace halvirvpn::netstack::wire
