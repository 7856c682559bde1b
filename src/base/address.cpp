/*
 * Parses and prints IPv4 and IPv6 addresses, prefixes, ports and endpoints, and decides whether an
 * address belongs to the public IPv4 internet. The parsers are strict and built in layers: text is
 * split at separators, small number readers check each piece, and any bad piece makes the whole
 * result empty. Classification first reduces an address to IPv4 where it can, then compares it
 * with constant prefix tables. Nothing here keeps state between calls.
 */
#include "base/address.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace halvirvpn::base {
namespace {

// A decimal number made of digits only, at most `maxValue`; leading zeros
// only when `allowLeadingZeros`.
std::optional<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t maxValue, bool allowLeadingZeros) {
  // Ten digits reach at most 9,999,999,999, which fits the 64-bit accumulator, so the sum cannot
  // overflow before it is compared with the maximum.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // "0" passes but "01" does not, since some readers take a leading zero as octal.
  if (!allowLeadingZeros && text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  if (value > maxValue) return std::nullopt;
  return std::uint32_t(value);
}

std::optional<std::uint16_t> parseHexGroup(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The conversion stops at the first character that is not a hex digit, so "1g" would read as 1
  // without the check that all text was used.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and the number readers then reject the
// empty one. The pieces are views into the input.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Hexadecimal groups separated by ':', the last group optionally a dotted
// quad; appends the 16-bit groups to `out`.
bool parseGroups(std::string_view text, bool allowTrailingV4, std::vector<std::uint16_t>& out) {
  // Empty text counts as zero groups because either side of "::" may be empty, as in "::1".
  // Splitting it would give one empty piece and fail.
  if (text.empty()) return true;
  auto parts = split(text, ':');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (allowTrailingV4 && i + 1 == parts.size() && parts[i].find('.') != std::string_view::npos) {
      auto v4 = Ipv4Address::parse(parts[i]);
      if (!v4) return false;
      out.push_back(std::uint16_t(v4->value() >> 16));
      out.push_back(std::uint16_t(v4->value()));
      return true;
    }
    auto group = parseHexGroup(parts[i]);
    if (!group) return false;
    out.push_back(*group);
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
  constexpr std::size_t kGroups = 8;
  std::vector<std::uint16_t> head, tail;
  auto gap = text.find("::");
  bool compressed = gap != std::string_view::npos;
  if (compressed) {
    // A second "::" needs no test of its own. In "1::2::3" the tail "2::3" splits into an empty
    // piece, which is rejected.
    if (!parseGroups(text.substr(0, gap), false, head) || !parseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // Eight written groups would leave "::" nothing to stand for, so at most seven are allowed.
    if (head.size() + tail.size() >= kGroups) return std::nullopt;
  } else {
    if (!parseGroups(text, true, head) || head.size() != kGroups) return std::nullopt;
  }
  std::array<std::uint16_t, kGroups> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is aligned to the end and the gap keeps its zeros. For "2001:db8::1" groups 0 and 1
  // come from the head, group 7 from the tail, and groups 2 to 6 stay zero.
  std::copy(tail.begin(), tail.end(), groups.end() - std::ptrdiff_t(tail.size()));
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < kGroups; ++i) {
    bytes[2 * i] = std::uint8_t(groups[i] >> 8);
    bytes[2 * i + 1] = std::uint8_t(groups[i]);
  }
  return bytes;
}

}  // namespace

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (auto part : parts) {
    auto octet = parseDecimal(part, 255, false);
    if (!octet) return std::nullopt;
    value = value << 8 | *octet;
  }
  return Ipv4Address(value);
}

std::string Ipv4Address::toString() const {
  auto b = bytes();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::optional<Ipv4Prefix> Ipv4Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = Ipv4Address::parse(text.substr(0, slash));
  auto length = parseDecimal(text.substr(slash + 1), 32, false);
  if (!address || !length) return std::nullopt;
  return Ipv4Prefix{*address, int(*length)};
}

std::string Ipv4Prefix::toString() const { return fmt::format("{}/{}", address.toString(), length); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = Ipv4Address::parse(text)) return IpAddress{true, *v4, {}};
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = parseIpv6(text);
  if (!v6) return std::nullopt;
  return IpAddress{false, {}, *v6};
}

bool IpAddress::isLoopback() const {
  if (isV4) return v4.value() >> 24 == 127;
  constexpr std::array<std::uint8_t, 16> kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return v6 == kLoopbackV6;
}

// Leading zeros are allowed here, unlike in octets, so "0080" reads as 80. Port 0 is accepted too.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  auto port = parseDecimal(text, 65535, true);
  if (!port) return std::nullopt;
  return std::uint16_t(*port);
}

std::optional<Ipv4Endpoint> Ipv4Endpoint::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = Ipv4Address::parse(text.substr(0, colon));
  auto port = parsePort(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return Ipv4Endpoint{*address, std::uint16_t(*port)};
}

namespace {

// Constant-initialised: ready before the first command runs.
constexpr std::array kNotGlobalUnicast = {
    Ipv4Prefix{Ipv4Address(0, 0, 0, 0), 32},   Ipv4Prefix{Ipv4Address(255, 255, 255, 255), 32},
    Ipv4Prefix{Ipv4Address(127, 0, 0, 0), 8},  Ipv4Prefix{Ipv4Address(224, 0, 0, 0), 4},
    Ipv4Prefix{Ipv4Address(169, 254, 0, 0), 16},
};
constexpr std::array kPrivate = {
    Ipv4Prefix{Ipv4Address(10, 0, 0, 0), 8},
    Ipv4Prefix{Ipv4Address(172, 16, 0, 0), 12},
    Ipv4Prefix{Ipv4Address(192, 168, 0, 0), 16},
};
// Shared address space, benchmarking, protocol assignments and the three
// documentation networks: routed nowhere on the public internet.
constexpr std::array kReserved = {
    Ipv4Prefix{Ipv4Address(100, 64, 0, 0), 10},   Ipv4Prefix{Ipv4Address(198, 18, 0, 0), 15},
    Ipv4Prefix{Ipv4Address(192, 0, 0, 0), 24},    Ipv4Prefix{Ipv4Address(192, 0, 2, 0), 24},
    Ipv4Prefix{Ipv4Address(198, 51, 100, 0), 24}, Ipv4Prefix{Ipv4Address(203, 0, 113, 0), 24},
    Ipv4Prefix{Ipv4Address(255, 255, 255, 255), 32},
};

template <std::size_t N>
bool inAny(const std::array<Ipv4Prefix, N>& prefixes, Ipv4Address address) {
  for (const auto& prefix : prefixes) {
    if (prefix.contains(address)) return true;
  }
  return false;
}

}  // namespace

std::optional<Ipv4Address> asIpv4(const IpAddress& address) {
  if (address.isV4) return address.v4;
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.v6.begin())) return std::nullopt;
  const auto& b = address.v6;
  return Ipv4Address(b[12], b[13], b[14], b[15]);
}

bool isPublicInternetIPv4(const IpAddress& address) {
  const auto v4 = asIpv4(address);
  if (!v4) return false;
  // Loopback, link-local, multicast, unspecified and broadcast are all in
  // the first table.
  if (inAny(kNotGlobalUnicast, *v4) || inAny(kPrivate, *v4)) return false;
  return !inAny(kReserved, *v4);
}

std::string Ipv4Endpoint::toString() const { return fmt::format("{}:{}", address.toString(), port); }

}  // namespace halvirvpn::base
