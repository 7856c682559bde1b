#include "netstack/tcp/forwarder.h"

#include <algorithm>

#include "netstack/tcp/protocol.h"

namespace halvirvpn::netstack::tcp {
namespace {

class PendingSyn final : public ForwarderRequest {
 public:
  PendingSyn(std::shared_ptr<TcpProtocol::Impl> protocol, const FlowId& id, const SegmentHeader& syn,
             std::size_t receiveWindow)
      : protocol_(std::move(protocol)), id_(id), syn_(syn), receiveWindow_(receiveWindow) {}
  ~PendingSyn() override {
    reset();
    protocol_->forwarder().released(id_);
  }

  FlowId id() const override { return id_; }

  base::Result<std::unique_ptr<base::StreamConnection>> createEndpoint() override {
    if (answered_) return base::Error("connection request already answered");
    answered_ = true;
    return protocol_->acceptForwarded(id_, syn_, receiveWindow_);
  }

  void reset() override {
    if (answered_) return;
    answered_ = true;
    protocol_->refuseForwarded(id_, syn_);
  }

  // Drops the SYN unanswered, as if the table had been full: the client
  // sends it again.
  void abandon() {
    answered_ = true;
    protocol_->forwarder().answered(id_);
  }

 private:
  std::shared_ptr<TcpProtocol::Impl> protocol_;
  FlowId id_;
  SegmentHeader syn_;
  std::size_t receiveWindow_;
  bool answered_ = false;
};

}  // namespace

bool TaskGroup::trySpawn(std::size_t limit, std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Reap the threads that have finished.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (tasks_.size() >= limit) return false;
  Task& slot = tasks_.emplace_back();
  // The thread marks its slot under the lock held here, so only once the
  // slot holds the thread.
  auto thread = platform::Thread::start(kHandlerStackBytes, [this, &slot, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    slot.done = true;
  });
  if (!thread.ok()) {
    tasks_.pop_back();
    return false;
  }
  slot.thread = std::move(*thread);
  return true;
}

void TaskGroup::joinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), tasks_);
  }
  for (Task& t : all)
    if (t.thread.joinable()) t.thread.join();
}

void Forwarder::configure(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler) {
  std::lock_guard lock(mu_);
  receiveWindow_ = receiveWindow;
  maxInFlight_ = maxInFlight;
  maxPerSource_ = std::max<std::size_t>(1, maxInFlight / kInFlightShareDivisor);
  handler_ = std::move(handler);
}

bool Forwarder::offer(const std::shared_ptr<TcpProtocol::Impl>& protocol, const FlowId& id,
                      const SegmentHeader& syn) {
  ForwarderHandler handler;
  std::unique_ptr<PendingSyn> request;
  std::size_t maxThreads = 0;
  {
    std::lock_guard lock(mu_);
    if (!handler_) return false;
    if (closed_ || pending_.contains(id) || inFlight_ >= maxInFlight_) return true;
    // A source that holds k attempts gets a slot only while more than k are
    // free, so however many sources flood, one that holds none finds room.
    std::size_t& fromSource = inFlightBySource_[id.remote.address.value()];
    if (fromSource >= maxPerSource_ || fromSource >= maxInFlight_ - inFlight_) return true;
    ++fromSource;
    pending_.insert(id);
    ++inFlight_;
    handler = handler_;
    maxThreads = maxInFlight_;
    request = std::make_unique<PendingSyn>(protocol, id, syn, receiveWindow_);
  }
  // std::function must be copyable, so the request travels in a shared box.
  PendingSyn& pending = *request;
  auto box = std::make_shared<std::unique_ptr<ForwarderRequest>>(std::move(request));
  // A handler may run on after its request went: threads are bounded apart.
  if (!tasks_.trySpawn(maxThreads, [handler = std::move(handler), box] { handler(std::move(*box)); }))
    pending.abandon();
  return true;
}

void Forwarder::answered(const FlowId& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void Forwarder::released(const FlowId& id) {
  std::lock_guard lock(mu_);
  --inFlight_;
  if (auto it = inFlightBySource_.find(id.remote.address.value()); --it->second == 0) inFlightBySource_.erase(it);
}

void Forwarder::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  tasks_.joinAll();
}

}  // namespace halvirvpn::netstack::tcp
