// Live flows of one protocol, shared fairly between the node's clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace halvirvpn::nodehost {

// A client that holds k slots gets another only while more than k are free:
// however many slots one client takes, a client that holds none finds room.
// A lone client therefore holds at most half of them.
constexpr bool mayTakeSlot(std::size_t heldByClient, std::size_t free) { return heldByClient < free; }

class AdmissionLimit {
 public:
  // One admitted flow's place, given back when it goes, on every path.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : limit_(std::exchange(other.limit_, nullptr)), client_(other.client_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limit_) limit_->giveBack(client_);
    }

   private:
    friend class AdmissionLimit;
    Slot(AdmissionLimit* limit, std::uint32_t client) : limit_(limit), client_(client) {}
    AdmissionLimit* limit_;
    std::uint32_t client_;
  };

  explicit AdmissionLimit(std::size_t slots) : slots_(slots) {}

  // Never waits. `client` is the client's tunnel address.
  std::optional<Slot> tryTake(std::uint32_t client);
  std::size_t inUse() const;

 private:
  void giveBack(std::uint32_t client);

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::size_t inUse_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> heldBy_;  // clients holding at least one
};

}  // namespace halvirvpn::nodehost
