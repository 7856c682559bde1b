// A ring of stream bytes addressed by 64-bit stream position. Storage grows
// on demand, in powers of two up to a limit the owner may move, and is never
// zero-filled: an idle connection holds little memory and touches only the
// pages its bytes land on, and a busy one gets its full window without
// copying on every segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace halvirvpn::netstack::tcp {

class ByteRing {
 public:
  explicit ByteRing(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  // Bytes of storage allocated now.
  std::size_t storageBytes() const { return size_; }
  // Lowering the limit keeps what is stored; it only stops further growth.
  void setLimit(std::size_t limit) { limit_ = limit; }
  std::uint64_t begin() const { return begin_; }
  // Makes room for positions [begin, end); false when that needs more
  // storage than the limit allows.
  bool reserve(std::uint64_t end);
  // Copies `data` to positions from `pos` (room must have been reserved).
  void store(std::uint64_t pos, std::span<const std::byte> data);
  // Copies the bytes at `pos` into `out`.
  void load(std::uint64_t pos, std::span<std::byte> out) const;
  // The bytes at [pos, pos + size) without a copy, or an empty span when
  // they wrap around the end of the storage.
  std::span<const std::byte> view(std::uint64_t pos, std::size_t size) const;
  // Forgets everything before `pos`.
  void discardTo(std::uint64_t pos);
  // Frees the storage; positions stay where they are.
  void release();

 private:
  std::size_t indexOf(std::uint64_t pos) const { return (head_ + std::size_t(pos - begin_)) % size_; }

  std::size_t limit_;
  std::unique_ptr<std::byte[]> storage_;
  std::size_t size_ = 0;
  std::uint64_t begin_ = 0;  // position stored at head_
  std::uint64_t reserved_ = 0;  // end of the positions storage_ may hold
  std::size_t head_ = 0;
};

}  // namespace halvirvpn::netstack::tcp
