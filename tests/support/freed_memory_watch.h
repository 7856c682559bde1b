// Watches what this thread hands back to the heap through operator delete.
// While a watch is on, every freed block is searched for the watched texts:
// memory that wipes itself hands back zero bytes, so a hit is a copy of a
// secret that ordinary memory left behind. The C libraries below us (the
// HTTP and TLS libraries) allocate with malloc and are not watched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvirvpn::testing {

class FreedMemoryWatch {
 public:
  // At most four texts, each 1 to 64 bytes long, copied into the watch.
  explicit FreedMemoryWatch(const std::vector<std::string_view>& texts);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // The watched texts that some freed block held, in the order given.
  std::vector<std::string> found() const;
};

}  // namespace halvirvpn::testing
