/*
 * Parses and builds the byte layouts of the SOCKS5 greeting, request and replies. The parsers hold
 * no state: each call starts again at the first byte of the message, answers NeedMore while the
 * message is short, and reports its whole length as consumed. Version, command and address type
 * are judged as soon as they arrive, so a bad one is refused without waiting for the rest.
 * parseRequest hands what follows its three header bytes to parseAddress, and encodeReply ends
 * with appendAddress, which writes the same field.
 */
#include "proxy/socks5.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "proxy/socks5_address.h"

namespace halvirvpn::proxy::socks5 {
namespace {

constexpr std::size_t kPortBytes = 2;
constexpr std::size_t kIpv4Bytes = 4;

std::uint8_t at(std::span<const std::byte> bytes, std::size_t i) { return std::to_integer<std::uint8_t>(bytes[i]); }

void appendU8(std::vector<std::byte>& out, std::uint8_t value) { out.push_back(std::byte(value)); }

// High byte first, the network's order: port 8080 (0x1F90) goes out as 0x1F 0x90.
void appendU16(std::vector<std::byte>& out, std::uint16_t value) {
  appendU8(out, std::uint8_t(value >> 8));
  appendU8(out, std::uint8_t(value));
}

}  // namespace

Step<Destination, Reply> parseAddress(std::span<const std::byte> bytes) {
  if (bytes.empty()) return NeedMore{};
  std::size_t addressBytes = 0;
  std::size_t offset = 1;
  const auto type = AddressType(at(bytes, 0));
  switch (type) {
    case AddressType::Ipv4:
      addressBytes = kIpv4Bytes;
      break;
    case AddressType::DomainName:
      if (bytes.size() < 2) return NeedMore{};
      addressBytes = at(bytes, 1);
      if (addressBytes == 0) return Failed<Reply>{Reply::GeneralFailure};
      offset = 2;
      break;
    // IPv6 ends here with the unknown types, on the first byte, before any of the address has to
    // arrive.
    default:
      return Failed<Reply>{Reply::AddressTypeNotSupported};
  }
  // For IPv4 this is 1 + 4 + 2 = 7 bytes, for an 11-byte name 2 + 11 + 2 = 15. The address and
  // port are read only once all of them are there.
  const std::size_t length = offset + addressBytes + kPortBytes;
  if (bytes.size() < length) return NeedMore{};
  Destination destination;
  const auto address = bytes.subspan(offset, addressBytes);
  if (type == AddressType::Ipv4) {
    destination.host = base::Ipv4Address(at(address, 0), at(address, 1), at(address, 2), at(address, 3));
  } else {
    std::string name(reinterpret_cast<const char*>(address.data()), address.size());
    // A NUL would cut the name short in a resolver written in C.
    if (name.find('\0') != std::string::npos) return Failed<Reply>{Reply::GeneralFailure};
    destination.host = std::move(name);
  }
  destination.port = std::uint16_t(at(bytes, length - 2) << 8 | at(bytes, length - 1));
  return Done<Destination>{std::move(destination), length};
}

void appendAddress(std::vector<std::byte>& out, const Destination& destination) {
  if (const auto* address = std::get_if<base::Ipv4Address>(&destination.host)) {
    appendU8(out, std::uint8_t(AddressType::Ipv4));
    for (std::uint8_t b : address->bytes()) appendU8(out, b);
  } else {
    const std::string& name = std::get<std::string>(destination.host);
    // The length goes out in one byte, where 256 would turn into 0, so callers must keep to the
    // limit.
    assert(!name.empty() && name.size() <= kMaxDomainNameBytes);
    appendU8(out, std::uint8_t(AddressType::DomainName));
    appendU8(out, std::uint8_t(name.size()));
    for (char c : name) appendU8(out, std::uint8_t(c));
  }
  appendU16(out, destination.port);
}

Step<Method, NotSocks5> parseGreeting(std::span<const std::byte> bytes) {
  if (bytes.empty()) return NeedMore{};
  if (at(bytes, 0) != kVersion) return Failed<NotSocks5>{};
  if (bytes.size() < 2) return NeedMore{};
  const std::size_t length = 2 + at(bytes, 1);
  if (bytes.size() < length) return NeedMore{};
  const auto methods = bytes.subspan(2, length - 2);
  // A client that does not offer the method still gives Done, since it is owed an answer: 05 01 02
  // yields NoneAcceptable with 3 bytes consumed, and an empty list (05 00) the same with 2.
  const bool offered = std::ranges::find(methods, std::byte(Method::NoAuthentication)) != methods.end();
  return Done<Method>{offered ? Method::NoAuthentication : Method::NoneAcceptable, length};
}

Step<Request, Reply> parseRequest(std::span<const std::byte> bytes) {
  constexpr std::size_t kHeaderBytes = 3;  // VER CMD RSV
  if (bytes.empty()) return NeedMore{};
  if (at(bytes, 0) != kVersion) return Failed<Reply>{Reply::GeneralFailure};
  if (bytes.size() < 2) return NeedMore{};
  const auto command = Command(at(bytes, 1));
  if (command != Command::Connect && command != Command::UdpAssociate) {
    return Failed<Reply>{Reply::CommandNotSupported};
  }
  if (bytes.size() < kHeaderBytes) return NeedMore{};
  if (at(bytes, 2) != 0) return Failed<Reply>{Reply::GeneralFailure};
  auto address = parseAddress(bytes.subspan(kHeaderBytes));
  if (auto* failed = std::get_if<Failed<Reply>>(&address)) return *failed;
  auto* done = std::get_if<Done<Destination>>(&address);
  if (done == nullptr) return NeedMore{};
  // parseAddress counted from its own first byte, so the header is added back: an IPv4 request is
  // 3 + 7 = 10 bytes.
  return Done<Request>{Request{command, std::move(done->value)}, kHeaderBytes + done->consumed};
}

std::vector<std::byte> encodeMethodSelection(Method method) {
  return {std::byte(kVersion), std::byte(method)};
}

std::vector<std::byte> encodeReply(Reply reply, base::Ipv4Endpoint bound) {
  std::vector<std::byte> out{std::byte(kVersion), std::byte(reply), std::byte(0)};
  appendAddress(out, Destination{bound.address, bound.port});
  return out;
}

}  // namespace halvirvpn::proxy::socks5
