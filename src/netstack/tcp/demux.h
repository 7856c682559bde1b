// The endpoint table: connections by flow, looked up for every segment.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "netstack/tcp/connection.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack::tcp {

struct FlowHash {
  std::size_t operator()(const FlowId& id) const {
    const std::uint64_t a = std::uint64_t(id.local.address.value()) << 32 | id.remote.address.value();
    const std::uint64_t b = std::uint64_t(id.local.port) << 16 | id.remote.port;
    return std::hash<std::uint64_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
  }
};

class Demux {
 public:
  std::shared_ptr<Connection> find(const FlowId& id) const {
    std::shared_lock lock(mu_);
    auto it = flows_.find(id);
    return it == flows_.end() ? nullptr : it->second;
  }
  // False when the flow is taken or the table is closed.
  bool insert(std::shared_ptr<Connection> connection) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    return flows_.try_emplace(connection->id(), std::move(connection)).second;
  }
  // Removes the flow only while it still maps to `connection`.
  void remove(const FlowId& id, const void* connection) {
    std::unique_lock lock(mu_);
    auto it = flows_.find(id);
    if (it != flows_.end() && it->second.get() == connection) flows_.erase(it);
  }
  // Empties the table for good.
  std::vector<std::shared_ptr<Connection>> close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(flows_.size());
    for (auto& [id, connection] : flows_) all.push_back(std::move(connection));
    flows_.clear();
    return all;
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return flows_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<FlowId, std::shared_ptr<Connection>, FlowHash> flows_;
  bool closed_ = false;
};

}  // namespace halvirvpn::netstack::tcp
