// A test instrument: records packets in the classic pcap file format (raw
// IPv4 link type) so a failing run can be opened in a packet analyser.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace halvirvpn::netstack {

class PcapWriter {
 public:
  static base::Result<std::unique_ptr<PcapWriter>> open(const std::string& path);

  // Appends one packet stamped with the current time; safe from any thread.
  // Each packet reaches the file before the call returns.
  void write(std::span<const std::byte> packet);

 private:
  explicit PcapWriter(platform::WritableFile out) : out_(std::move(out)) {}

  std::mutex mu_;
  platform::WritableFile out_;
};

}  // namespace halvirvpn::netstack
