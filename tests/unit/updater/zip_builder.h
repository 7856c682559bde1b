// Writes ZIP files byte by byte, so tests can declare any size, host system,
// attributes or name, including the hostile ones no archiver would write.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvirvpn::testing {

struct ZipEntry {
  std::string name;
  std::string data;                           // the content
  std::optional<std::uint32_t> declaredSize;  // default: the data's size
  std::uint8_t host = 3;                      // Unix
  std::uint32_t attributes = 0100644u << 16;  // regular file, rw-r--r--
  std::uint16_t method = 0;                   // Store
  std::optional<std::string> compressed;      // the bytes written for a method other than Store
};

// With `zip64`, the end of the central directory is found through the ZIP64
// end record, the classic one holding only its escape values.
struct ZipLayout {
  bool zip64 = false;
};

inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries, ZipLayout layout = {}) {
  std::string out;
  const auto u16 = [&](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  const auto u64 = [&](std::string& s, std::uint64_t v) {
    u32(s, static_cast<std::uint32_t>(v));
    u32(s, static_cast<std::uint32_t>(v >> 32));
  };
  std::string central;
  for (const ZipEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const std::string& written = e.compressed ? *e.compressed : e.data;
    const auto stored = static_cast<std::uint32_t>(written.size());
    const std::uint32_t declared = e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto nameLength = static_cast<std::uint32_t>(e.name.size());
    // Local header: signature, version needed, flags, method, time, date,
    // crc, sizes, name and extra lengths.
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, e.method), u16(out, 0), u16(out, 0x21);
    u32(out, crc), u32(out, stored), u32(out, declared), u16(out, nameLength), u16(out, 0);
    out += e.name + written;
    // Central header: adds version made by, comment, disk, attributes, offset.
    u32(central, 0x02014b50), u16(central, (std::uint32_t{e.host} << 8) | 20), u16(central, 20);
    u16(central, 0), u16(central, e.method), u16(central, 0), u16(central, 0x21);
    u32(central, crc), u32(central, stored), u32(central, declared), u16(central, nameLength);
    u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0), u32(central, e.attributes);
    u32(central, offset);
    central += e.name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  const auto count = static_cast<std::uint32_t>(entries.size());
  if (layout.zip64) {
    const auto zip64End = out.size();
    // ZIP64 end record: size of the rest, versions, disks, counts, size, offset.
    u32(out, 0x06064b50), u64(out, 44), u16(out, 45), u16(out, 45), u32(out, 0), u32(out, 0);
    u64(out, count), u64(out, count), u64(out, central.size()), u64(out, centralOffset);
    // Its locator: disk, offset, disk count.
    u32(out, 0x07064b50), u32(out, 0), u64(out, zip64End), u32(out, 1);
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, 0xFFFF), u16(out, 0xFFFF);
    u32(out, 0xFFFFFFFF), u32(out, 0xFFFFFFFF), u16(out, 0);
  } else {
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, count), u16(out, count);
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, centralOffset), u16(out, 0);
  }
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace halvirvpn::testing
