// SOCKS version 5 without authentication (RFC 1928): the client's greeting
// and request, the server's replies, and the header of the datagrams relayed
// for a UDP association. Threads: none (see step.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/address.h"
#include "proxy/step.h"

namespace halvirvpn::proxy::socks5 {

inline constexpr std::uint8_t kVersion = 5;

// The method the server picks from the client's list.
enum class Method : std::uint8_t { NoAuthentication = 0x00, NoneAcceptable = 0xff };

enum class Command : std::uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

enum class Reply : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// Address types; IPv6 is refused, as the tunnel carries IPv4 only.
enum class AddressType : std::uint8_t { Ipv4 = 0x01, DomainName = 0x03, Ipv6 = 0x04 };

inline constexpr std::size_t kMaxDomainNameBytes = 255;
// VER NMETHODS METHODS(1-255).
inline constexpr std::size_t kMaxGreetingBytes = 2 + 255;
// VER CMD RSV ATYP ADDR PORT, the longest address being a name.
inline constexpr std::size_t kMaxRequestBytes = 4 + 1 + kMaxDomainNameBytes + 2;

// A greeting of another protocol or version: close without a word.
struct NotSocks5 {
  friend bool operator==(const NotSocks5&, const NotSocks5&) = default;
};

// A request the server answers: CONNECT or UDP ASSOCIATE. For a UDP
// association the destination is where the client will send from (often
// 0.0.0.0:0, meaning not yet known).
struct Request {
  Command command = Command::Connect;
  Destination destination;
  friend bool operator==(const Request&, const Request&) = default;
};

// Read the bytes received so far, from the first byte of the message. The
// method is NoneAcceptable when the client does not offer NoAuthentication:
// send it, then close. A failed request names the reply to send before
// closing; BIND is refused with CommandNotSupported.
Step<Method, NotSocks5> parseGreeting(std::span<const std::byte> bytes);
Step<Request, Reply> parseRequest(std::span<const std::byte> bytes);

using GreetingReader = Reader<Method, NotSocks5, kMaxGreetingBytes, parseGreeting>;
using RequestReader = Reader<Request, Reply, kMaxRequestBytes, parseRequest>;

std::vector<std::byte> encodeMethodSelection(Method method);
// `bound` is the address the server uses for the client (for a UDP
// association, where the client sends its datagrams); 0.0.0.0:0 on failure.
std::vector<std::byte> encodeReply(Reply reply, base::Ipv4Endpoint bound = {});

// A datagram of a UDP association: RSV(2) FRAG ATYP ADDR PORT DATA. The
// destination is where it goes (client to server) or where it came from
// (server to client).
struct Datagram {
  Destination destination;
  std::span<const std::byte> data;  // inside the parsed bytes
};

// Nullopt for a datagram to drop silently: truncated, a reserved field not
// zero, a fragment (fragmentation is not supported), or an address that is
// not IPv4 or a valid name.
std::optional<Datagram> parseDatagram(std::span<const std::byte> bytes);
std::vector<std::byte> encodeDatagram(const Destination& destination, std::span<const std::byte> data);

}  // namespace halvirvpn::proxy::socks5
