#include "netstack/link_endpoint.h"

#include <algorithm>

namespace halvirvpn::netstack {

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
  if (!outbound_.tryPush(packet)) return false;
  std::shared_lock lock(notifyMu_);
  for (auto& [handle, fn] : notify_) fn();
  return true;
}

void LinkEndpoint::attach(InboundDispatcher* dispatcher) {
  std::unique_lock lock(inboundMu_);
  dispatcher_ = dispatcher;
}

void LinkEndpoint::detach() { attach(nullptr); }

}  // namespace halvirvpn::netstack
