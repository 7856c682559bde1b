// The program's operator new and delete replaced for this test program: each
// block carries its size in front, so that a freed block can be searched.
#include "support/freed_memory_watch.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace halvirvpn::testing {
namespace {

constexpr std::size_t kMaxTexts = 4;
constexpr std::size_t kMaxTextBytes = 64;
// Room for the size that keeps every block as aligned as malloc made it.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);

// Plain data only: operator delete may run while the thread is ending.
struct Watch {
  bool on = false;
  std::size_t count = 0;
  std::array<std::array<char, kMaxTextBytes>, kMaxTexts> texts{};
  std::array<std::size_t, kMaxTexts> lengths{};
  std::array<bool, kMaxTexts> hit{};
};
thread_local Watch watch;

void* allocate(std::size_t size) noexcept {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeaderBytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kHeaderBytes;
}

void release(void* data) noexcept {
  if (data == nullptr) return;
  auto* block = static_cast<unsigned char*>(data) - kHeaderBytes;
  if (watch.on) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    const std::string_view freed(static_cast<const char*>(data), size);
    for (std::size_t i = 0; i < watch.count; ++i) {
      if (freed.find(std::string_view(watch.texts[i].data(), watch.lengths[i])) != std::string_view::npos) {
        watch.hit[i] = true;
      }
    }
  }
  std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string_view>& texts) {
  watch = Watch{};
  for (std::string_view text : texts) {
    if (watch.count == kMaxTexts || text.empty() || text.size() > kMaxTextBytes) std::abort();
    std::memcpy(watch.texts[watch.count].data(), text.data(), text.size());
    watch.lengths[watch.count++] = text.size();
  }
  watch.on = true;
}

FreedMemoryWatch::~FreedMemoryWatch() { watch.on = false; }

std::vector<std::string> FreedMemoryWatch::found() const {
  // Building the answer frees nothing worth watching.
  const bool wasOn = watch.on;
  watch.on = false;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < watch.count; ++i) {
    if (watch.hit[i]) texts.emplace_back(watch.texts[i].data(), watch.lengths[i]);
  }
  watch.on = wasOn;
  return texts;
}

}  // namespace halvirvpn::testing

void* operator new(std::size_t size) {
  if (void* data = halvirvpn::testing::allocate(size)) return data;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return halvirvpn::testing::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return halvirvpn::testing::allocate(size); }
void operator delete(void* data) noexcept { halvirvpn::testing::release(data); }
void operator delete[](void* data) noexcept { halvirvpn::testing::release(data); }
void operator delete(void* data, std::size_t) noexcept { halvirvpn::testing::release(data); }
void operator delete[](void* data, std::size_t) noexcept { halvirvpn::testing::release(data); }
void operator delete(void* data, const std::nothrow_t&) noexcept { halvirvpn::testing::release(data); }
void operator delete[](void* data, const std::nothrow_t&) noexcept { halvirvpn::testing::release(data); }
