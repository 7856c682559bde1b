// IPv4 (and, for classification only, IPv6) addresses and prefixes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::base {

// An IPv4 address; value() is in host byte order (1.2.3.4 == 0x01020304).
class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;
  constexpr explicit Ipv4Address(std::uint32_t hostOrder) : value_(hostOrder) {}
  constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_(std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d) {}

  // Strict dotted quad: four decimal parts 0-255, no leading zeros, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);

  constexpr std::uint32_t value() const { return value_; }
  constexpr std::array<std::uint8_t, 4> bytes() const {
    return {std::uint8_t(value_ >> 24), std::uint8_t(value_ >> 16), std::uint8_t(value_ >> 8), std::uint8_t(value_)};
  }
  std::string toString() const;

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;

 private:
  std::uint32_t value_ = 0;
};

struct Ipv4Prefix {
  Ipv4Address address;  // with the host bits as written
  int length = 0;       // 0..32

  // "a.b.c.d/n"; the address part as in Ipv4Address::parse.
  static std::optional<Ipv4Prefix> parse(std::string_view text);
  constexpr std::uint32_t mask() const { return length == 0 ? 0 : ~std::uint32_t(0) << (32 - length); }
  constexpr bool contains(Ipv4Address a) const { return (a.value() & mask()) == (address.value() & mask()); }
  constexpr Ipv4Address network() const { return Ipv4Address(address.value() & mask()); }
  std::string toString() const;
};

// Any IP address text, IPv4 or IPv6, as an address parser reads it; used
// where a rule tells the two families apart (an IPv4-mapped IPv6 text is IPv6).
struct IpAddress {
  bool isV4 = false;
  Ipv4Address v4;                    // when isV4
  std::array<std::uint8_t, 16> v6{};  // when !isV4

  static std::optional<IpAddress> parse(std::string_view text);
  bool isLoopback() const;  // 127.0.0.0/8 or ::1
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The IPv4 address itself, or the one inside ::ffff:a.b.c.d.
std::optional<Ipv4Address> asIpv4(const IpAddress& address);

// Where the public internet is: global unicast IPv4 (also IPv4-mapped),
// outside the private, shared, benchmarking and documentation networks. A
// node forwards there only, so the local proxy refuses the rest itself.
bool isPublicInternetIPv4(const IpAddress& address);

// A port number: decimal digits, 0-65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

struct Ipv4Endpoint {
  Ipv4Address address;
  std::uint16_t port = 0;

  // "a.b.c.d:port" with port 0-65535.
  static std::optional<Ipv4Endpoint> parse(std::string_view text);
  std::string toString() const;
  friend constexpr auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

}  // namespace halvirvpn::base
