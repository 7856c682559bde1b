// Waiting until another thread of this test sleeps in the kernel, so that a
// test wakes a call that is really blocked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace halvirvpn::nodehost::testing {

inline void waitUntilBlocked(pid_t tid) {
  for (;;) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace halvirvpn::nodehost::testing
