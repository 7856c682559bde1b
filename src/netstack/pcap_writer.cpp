#include "netstack/pcap_writer.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace halvirvpn::netstack {
namespace {

constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;
constexpr std::uint32_t kSnapshotLength = 65535;
constexpr std::uint32_t kLinkTypeRaw = 101;  // packets start with the IP header

constexpr unsigned kCaptureFileMode = 0666;  // before the umask

// pcap files are written in the writer's byte order; readers detect it from the magic number.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

base::Result<std::unique_ptr<PcapWriter>> PcapWriter::open(const std::string& path) {
  auto out = platform::createOrTruncate(path, kCaptureFileMode);
  if (!out) return out.error().wrap("cannot create capture file");
  std::string header;
  put(header, kMagicMicroseconds);
  put(header, kVersionMajor);
  put(header, kVersionMinor);
  put(header, std::int32_t(0));   // time zone offset
  put(header, std::uint32_t(0));  // timestamp accuracy
  put(header, kSnapshotLength);
  put(header, kLinkTypeRaw);
  HALVIRVPN_TRY(out->write(header));
  return std::unique_ptr<PcapWriter>(new PcapWriter(std::move(*out)));
}

void PcapWriter::write(std::span<const std::byte> packet) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string record;
  put(record, std::uint32_t(now.count() / 1000000));
  put(record, std::uint32_t(now.count() % 1000000));
  put(record, std::uint32_t(packet.size()));
  put(record, std::uint32_t(packet.size()));
  record.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  std::lock_guard lock(mu_);
  // A capture is a diagnostic aid: a failed write costs the record, never the traffic.
  (void)out_.write(record);
}

}  // namespace halvirvpn::netstack
