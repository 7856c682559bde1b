// Joins the link endpoints of two stacks in memory. Each direction has its own
// thread, so a stack never processes a packet inside its own send (as on a
// real link), and may pass through a fault injector.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "base/queue.h"
#include "netstack/fault_injector.h"
#include "netstack/link_endpoint.h"

namespace halvirvpn::netstack::testing {

class Wire {
 public:
  Wire(std::shared_ptr<LinkEndpoint> a, std::shared_ptr<LinkEndpoint> b, std::optional<FaultRates> faults = {})
      : ab_(a, b, faults), ba_(b, a, faults ? std::optional(FaultRates{faults->drop, faults->duplicate,
                                                                      faults->reorder, ~faults->seed})
                                            : std::nullopt) {}

 private:
  class Direction {
   public:
    Direction(std::shared_ptr<LinkEndpoint> from, std::shared_ptr<LinkEndpoint> to, std::optional<FaultRates> faults)
        : from_(std::move(from)), to_(std::move(to)) {
      if (faults) faults_ = std::make_unique<FaultInjector>(*faults);
      handle_ = from_->addNotify([this] {
        if (auto p = from_->take()) queue_.tryPush(*p);  // a full queue drops, as a link would
      });
      thread_ = std::thread([this] {
        auto inject = [this](std::span<const std::byte> p) { to_->inject(p); };
        while (auto p = queue_.pop()) {
          if (faults_) {
            faults_->pass(*p, inject);
          } else {
            inject(*p);
          }
        }
      });
    }
    ~Direction() {
      from_->removeNotify(handle_);
      queue_.close();
      thread_.join();
    }

   private:
    std::shared_ptr<LinkEndpoint> from_, to_;
    std::unique_ptr<FaultInjector> faults_;
    base::BoundedQueue<Packet> queue_{LinkEndpoint::kDefaultQueueCapacity};
    LinkEndpoint::NotifyHandle handle_ = 0;
    std::thread thread_;
  };

  Direction ab_, ba_;
};

}  // namespace halvirvpn::netstack::testing
