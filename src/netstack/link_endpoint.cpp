/*
 * Passes packets between a NIC and the reader of its link, with separate locks for inbound
 * delivery, spare buffers and callbacks. Outbound packets go straight to the bounded queue or,
 * while a batch is open, into a thread-local slot that is emptied when the batch closes or another
 * endpoint needs it.
 */
#include "netstack/link_endpoint.h"

#include <algorithm>
#include <utility>

#include "netstack/inbound_batch.h"

namespace halvirvpn::netstack {
namespace {

// What this thread's open batch has sent, and through which endpoint: at
// most one at a time, so that the packets of one thread leave in order.
struct Held {
  std::shared_ptr<LinkEndpoint> endpoint;
  std::vector<Packet> packets;
};
thread_local Held held;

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
  // Shared, so threads can inject side by side; attach() takes it exclusively and so waits for
  // them.
  std::shared_lock lock(inboundMu_);
  if (dispatcher_) dispatcher_->deliverInbound(packet);
}

void LinkEndpoint::close() {
  detach();
  outbound_.close();
}

bool LinkEndpoint::enqueue(Packet packet) {
  if (InboundBatch::open() && held.endpoint.get() != this) {
    // The slot must keep the endpoint alive, so one that no shared_ptr owns queues its packet at
    // once.
    if (auto self = weak_from_this().lock()) {
      releaseHeld();  // another endpoint's go first: this thread's order stays
      held.endpoint = std::move(self);
      // Each switch of endpoint defers another call; those that find the slot empty do nothing.
      InboundBatch::defer(releaseHeld);
    }
  }
  if (held.endpoint.get() == this) {
    held.packets.push_back(std::move(packet));
    return true;
  }
  if (!outbound_.tryPush(packet)) return false;
  notifyQueued(1);
  return true;
}

void LinkEndpoint::releaseHeld() {
  if (const auto endpoint = std::exchange(held.endpoint, nullptr))
    endpoint->notifyQueued(endpoint->outbound_.tryPushSome(held.packets));
  held.packets.clear();
}

void LinkEndpoint::notifyQueued(std::size_t packets) {
  if (packets == 0) return;
  // Callbacks run under this lock, so they must not add or remove notifications.
  std::shared_lock lock(notifyMu_);
  for (std::size_t i = 0; i < packets; ++i)
    for (auto& [handle, fn] : notify_) fn();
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
    // Spares keep their old size: one of 1400 bytes reused for 1500 has only 100 filled by
    // newPacket().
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
