#include "netstack/link_endpoint.h"

#include <algorithm>

#include "netstack/inbound_batch.h"

namespace halvirvpn::netstack {
namespace {

// The endpoint whose reader this thread's open inbound batch will wake.
thread_local const LinkEndpoint* wakeOwedHere = nullptr;

}  // namespace

LinkEndpoint::NotifyHandle LinkEndpoint::addNotify(std::function<void()> fn) {
  std::unique_lock lock(notifyMu_);
  NotifyHandle handle = nextHandle_++;
  notify_.emplace_back(handle, std::move(fn));
  return handle;
}

void LinkEndpoint::removeNotify(NotifyHandle handle) {
  std::unique_lock lock(notifyMu_);
  std::erase_if(notify_, [handle](const auto& entry) { return entry.first == handle; });
}

void LinkEndpoint::inject(std::span<const std::byte> packet) {
  std::shared_lock lock(inboundMu_);
  if (dispatcher_) dispatcher_->deliverInbound(packet);
}

void LinkEndpoint::close() {
  detach();
  outbound_.close();
}

bool LinkEndpoint::enqueue(Packet packet) {
  if (!InboundBatch::open()) {
    if (!outbound_.tryPush(packet)) return false;
  } else {
    if (!outbound_.tryPushQuietly(packet)) return false;
    // One wake per endpoint and batch, on this thread after its pushes.
    if (wakeOwedHere != this) {
      std::weak_ptr<LinkEndpoint> self = weak_from_this();
      if (self.expired()) {
        outbound_.wakeAll();
      } else {
        wakeOwedHere = this;
        InboundBatch::defer([self = std::move(self)] {
          wakeOwedHere = nullptr;
          if (auto endpoint = self.lock()) endpoint->outbound_.wakeAll();
        });
      }
    }
  }
  std::shared_lock lock(notifyMu_);
  for (auto& [handle, fn] : notify_) fn();
  return true;
}

Packet LinkEndpoint::newPacket(std::size_t size) {
  Packet packet;
  {
    std::lock_guard lock(spareMu_);
    if (!spare_.empty()) {
      packet = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  packet.resize(size);  // fills only what grows past the size it had
  return packet;
}

void LinkEndpoint::giveBack(std::span<Packet> packets) {
  std::lock_guard lock(spareMu_);
  for (Packet& packet : packets) {
    if (spare_.size() < kSparePackets) spare_.push_back(std::move(packet));
    packet.clear();
  }
}

void LinkEndpoint::attach(InboundDispatcher* dispatcher) {
  std::unique_lock lock(inboundMu_);
  dispatcher_ = dispatcher;
}

void LinkEndpoint::detach() { attach(nullptr); }

}  // namespace halvirvpn::netstack
