// This test process's threads and resident memory, read from /proc.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvirvpn::testing {

inline std::size_t threadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return std::size_t(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Resident memory of this process, in KiB.
inline std::size_t residentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace halvirvpn::testing
