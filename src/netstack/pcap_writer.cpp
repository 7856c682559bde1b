#include "netstack/pcap_writer.h"

#include <chrono>
#include <cstdint>

namespace halvirvpn::netstack {
namespace {

constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;
constexpr std::uint32_t kSnapshotLength = 65535;
constexpr std::uint32_t kLinkTypeRaw = 101;  // packets start with the IP header

// pcap files are written in the writer's byte order; readers detect it from the magic number.
template <typename T>
void put(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

base::Result<std::unique_ptr<PcapWriter>> PcapWriter::open(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::errorf("cannot create capture file {}", path);
  put(out, kMagicMicroseconds);
  put(out, kVersionMajor);
  put(out, kVersionMinor);
  put(out, std::int32_t(0));   // time zone offset
  put(out, std::uint32_t(0));  // timestamp accuracy
  put(out, kSnapshotLength);
  put(out, kLinkTypeRaw);
  out.flush();
  return std::unique_ptr<PcapWriter>(new PcapWriter(std::move(out)));
}

void PcapWriter::write(std::span<const std::byte> packet) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard lock(mu_);
  put(out_, std::uint32_t(now.count() / 1000000));
  put(out_, std::uint32_t(now.count() % 1000000));
  put(out_, std::uint32_t(packet.size()));
  put(out_, std::uint32_t(packet.size()));
  out_.write(reinterpret_cast<const char*>(packet.data()), std::streamsize(packet.size()));
}

}  // namespace halvirvpn::netstack
