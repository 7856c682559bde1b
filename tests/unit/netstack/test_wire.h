// Joins the link endpoints of two stacks in memory. Each direction has its own
// thread, so a stack never processes a packet inside its own send (as on a
// real link).
#pragma once

#include <memory>
#include <thread>

#include "base/queue.h"
#include "netstack/link_endpoint.h"

namespace halvirvpn::netstack::testing {

class Wire {
 public:
  Wire(std::shared_ptr<LinkEndpoint> a, std::shared_ptr<LinkEndpoint> b) : ab_(a, b), ba_(b, a) {}

 private:
  class Direction {
   public:
    Direction(std::shared_ptr<LinkEndpoint> from, std::shared_ptr<LinkEndpoint> to)
        : from_(std::move(from)), to_(std::move(to)) {
      handle_ = from_->addNotify([this] {
        if (auto p = from_->take()) queue_.tryPush(*p);  // a full queue drops, as a link would
      });
      thread_ = std::thread([this] {
        while (auto p = queue_.pop()) to_->inject(*p);
      });
    }
    ~Direction() {
      from_->removeNotify(handle_);
      queue_.close();
      thread_.join();
    }

   private:
    std::shared_ptr<LinkEndpoint> from_, to_;
    base::BoundedQueue<Packet> queue_{LinkEndpoint::kDefaultQueueCapacity};
    LinkEndpoint::NotifyHandle handle_ = 0;
    std::thread thread_;
  };

  Direction ab_, ba_;
};

}  // namespace halvirvpn::netstack::testing
