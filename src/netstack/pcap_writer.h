// A test instrument: records packets in the classic pcap file format (raw
// IPv4 link type) so a failing run can be opened in a packet analyser.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace halvirvpn::netstack {

class PcapWriter {
 public:
  static base::Result<std::unique_ptr<PcapWriter>> open(const std::string& path);

  // Appends one packet stamped with the current time; safe from any thread.
  // The file is complete once the writer is destroyed.
  void write(std::span<const std::byte> packet);

 private:
  explicit PcapWriter(std::ofstream out) : out_(std::move(out)) {}

  std::mutex mu_;
  std::ofstream out_;
};

}  // namespace halvirvpn::netstack
