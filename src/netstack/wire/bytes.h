// Big-endian (network order) loads and stores on packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvirvpn::netstack::wire {

// Builds and splits integers byte by byte, highest byte first, so neither the host's byte order
// nor alignment matters: 0x12 0x34 loads as 0x1234. Callers must provide two or four accessible
// bytes.
inline std::uint16_t load16(const std::byte* p) { return std::uint16_t(std::uint16_t(p[0]) << 8 | std::uint16_t(p[1])); }
inline std::uint32_t load32(const std::byte* p) { return std::uint32_t(load16(p)) << 16 | load16(p + 2); }
inline void store16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void store32(std::byte* p, std::uint32_t v) {
  store16(p, std::uint16_t(v >> 16));
  store16(p + 2, std::uint16_t(v));
}

}  // namespace halvirvpn::netstack::wire
