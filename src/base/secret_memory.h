// Memory for secrets that wipes itself. A std::string that grows leaves its
// old buffers behind unwiped, and so does a JSON reader or writer working on
// std::string; with this allocator every buffer, the abandoned ones included,
// is overwritten with zero bytes before it goes back to the heap.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"

namespace halvirvpn::base {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* data, std::size_t count) noexcept {
    secureZero(data, count * sizeof(T));
    std::allocator<T>().deallocate(data, count);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// JSON trees, and the reader's and writer's working text, in wiping memory.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t, std::uint64_t, double,
                                        WipingAllocator>;
using SecretOrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretString, bool, std::int64_t,
                                               std::uint64_t, double, WipingAllocator>;

// Wipes all the room a string holds, not only its current text: a short
// string keeps its characters inside the object, where a move leaves them.
inline void wipeString(std::string& text) { secureZero(text.data(), text.capacity()); }

// Wipes a string at the end of a scope, whichever way it is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipeString(text_); }

 private:
  std::string& text_;
};

}  // namespace halvirvpn::base
