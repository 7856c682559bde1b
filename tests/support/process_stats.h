// This test process's threads, open handles and resident memory, as the
// system counts them (/proc on Linux).
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#endif

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvirvpn::testing {

#ifdef _WIN32

inline std::size_t threadCount() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

// Files, sockets, events and every other kernel object this process holds.
inline std::size_t openHandleCount() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}

// Resident memory of this process, in KiB.
inline std::size_t residentKib() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize / 1024;
}

#else

inline std::size_t entryCount(const char* folder) {
  auto entries = std::filesystem::directory_iterator(folder);
  return std::size_t(std::distance(entries, std::filesystem::directory_iterator()));
}

inline std::size_t threadCount() { return entryCount("/proc/self/task"); }

// Files, sockets, pipes and every other descriptor this process holds.
inline std::size_t openHandleCount() { return entryCount("/proc/self/fd"); }

// Resident memory of this process, in KiB.
inline std::size_t residentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

#endif

}  // namespace halvirvpn::testing
