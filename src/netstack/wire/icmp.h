// ICMPv4 (RFC 792) messages: the stack answers echo requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvirvpn::netstack::wire {

inline constexpr std::size_t kIcmpHeaderSize = 8;
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;

class IcmpView {
 public:
  // A message of at least the 8-byte header whose checksum verifies.
  static std::optional<IcmpView> parse(std::span<const std::byte> message);

  std::uint8_t type() const { return std::uint8_t(message_[0]); }
  std::uint8_t code() const { return std::uint8_t(message_[1]); }
  // The four bytes after the checksum (identifier and sequence for echo).
  std::span<const std::byte> rest() const { return message_.subspan(4, 4); }
  std::span<const std::byte> payload() const { return message_.subspan(kIcmpHeaderSize); }

 private:
  explicit IcmpView(std::span<const std::byte> message) : message_(message) {}
  std::span<const std::byte> message_;
};

// Writes the 8-byte header, its checksum covering `payload`, into `out`.
void writeIcmpHeader(std::span<std::byte> out, std::uint8_t type, std::uint8_t code, std::span<const std::byte> rest,
                     std::span<const std::byte> payload);

}  // namespace halvirvpn::netstack::wire
