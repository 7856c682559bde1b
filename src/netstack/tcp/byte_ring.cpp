#include "netstack/tcp/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace halvirvpn::netstack::tcp {
namespace {
// Small enough that a stream which carries a few bytes and then idles holds
// no page of its own (freed blocks in the middle of the heap stay resident);
// a busy stream doubles past it in a few steps.
constexpr std::size_t kInitialStorage = 256;
}

bool ByteRing::reserve(std::uint64_t end) {
  const std::uint64_t needed = end - begin_;
  if (needed <= size_) {
    reserved_ = std::max(reserved_, end);
    return true;
  }
  if (needed > limit_) return false;
  std::size_t size = std::max(size_, kInitialStorage);
  while (size < needed) size *= 2;
  size = std::min(size, limit_);
  auto grown = std::make_unique_for_overwrite<std::byte[]>(size);
  // Keep whatever was stored, now starting at index 0.
  const std::size_t kept = std::size_t(std::min<std::uint64_t>(reserved_ - begin_, size_));
  if (kept > 0) load(begin_, std::span(grown.get(), kept));
  storage_ = std::move(grown);
  size_ = size;
  head_ = 0;
  reserved_ = std::max(reserved_, end);
  return true;
}

void ByteRing::store(std::uint64_t pos, std::span<const std::byte> data) {
  if (data.empty()) return;
  const std::size_t at = indexOf(pos);
  const std::size_t first = std::min(data.size(), size_ - at);
  std::memcpy(storage_.get() + at, data.data(), first);
  std::memcpy(storage_.get(), data.data() + first, data.size() - first);
}

void ByteRing::load(std::uint64_t pos, std::span<std::byte> out) const {
  if (out.empty()) return;
  const std::size_t at = indexOf(pos);
  const std::size_t first = std::min(out.size(), size_ - at);
  std::memcpy(out.data(), storage_.get() + at, first);
  std::memcpy(out.data() + first, storage_.get(), out.size() - first);
}

std::span<const std::byte> ByteRing::view(std::uint64_t pos, std::size_t size) const {
  if (size == 0) return {};
  const std::size_t at = indexOf(pos);
  if (at + size > size_) return {};
  return std::span<const std::byte>(storage_.get() + at, size);
}

void ByteRing::discardTo(std::uint64_t pos) {
  if (pos <= begin_) return;
  if (size_ > 0) head_ = indexOf(pos);
  begin_ = pos;
  reserved_ = std::max(reserved_, pos);
}

void ByteRing::release() {
  storage_.reset();
  size_ = 0;
  head_ = 0;
  reserved_ = begin_;
}

}  // namespace halvirvpn::netstack::tcp
