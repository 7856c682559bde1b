/*
 * Turns unmatched SYNs into requests for the handler and keeps count of them. offer() checks the
 * limits and takes a slot under mu_, then calls the handler unlocked. A flow leaves pending_
 * through answered(), while its slot lasts as long as the request object, whose destructor calls
 * released().
 */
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
  // reset() does nothing once the request was answered, so this refuses only a SYN that was
  // dropped without an answer.
  ~PendingSyn() override {
    reset();
    protocol_->forwarder().released(id_);
  }

  FlowId id() const override { return id_; }

  base::Result<std::unique_ptr<base::StreamConnection>> createEndpoint() override {
    if (answered_) return base::Error("connection request already answered");
    // Set before the attempt, so a failed accept can be neither retried nor followed by a refusal.
    answered_ = true;
    return protocol_->acceptForwarded(id_, syn_, receiveWindow_);
  }

  void reset() override {
    if (answered_) return;
    answered_ = true;
    protocol_->refuseForwarded(id_, syn_);
  }

 private:
  std::shared_ptr<TcpProtocol::Impl> protocol_;
  FlowId id_;
  SegmentHeader syn_;
  std::size_t receiveWindow_;
  bool answered_ = false;
};

}  // namespace

void Forwarder::configure(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler) {
  std::lock_guard lock(mu_);
  receiveWindow_ = receiveWindow;
  maxInFlight_ = maxInFlight;
  // With maxInFlight 100 a source may hold 25; with 3 the division gives 0, which is raised to 1.
  maxPerSource_ = std::max<std::size_t>(1, maxInFlight / kInFlightShareDivisor);
  handler_ = std::move(handler);
}

bool Forwarder::offer(const std::shared_ptr<TcpProtocol::Impl>& protocol, const FlowId& id,
                      const SegmentHeader& syn) {
  ForwarderHandler handler;
  std::unique_ptr<ForwarderRequest> request;
  {
    std::lock_guard lock(mu_);
    if (!handler_) return false;
    if (closed_ || pending_.contains(id) || inFlight_ >= maxInFlight_) return true;
    // A source that holds k attempts gets a slot only while more than k are
    // free, so however many sources flood, one that holds none finds room.
    std::size_t& fromSource = inFlightBySource_[id.remote.address.value()];
    // With 100 slots and 97 in use, 3 are free: a source holding 2 gets another, one holding 3
    // does not. The check above left at least one slot free, so an entry just created at 0 passes
    // and no empty entry stays behind.
    if (fromSource >= maxPerSource_ || fromSource >= maxInFlight_ - inFlight_) return true;
    ++fromSource;
    pending_.insert(id);
    ++inFlight_;
    handler = handler_;
    request = std::make_unique<PendingSyn>(protocol, id, syn, receiveWindow_);
  }
  // Unlocked: answering and releasing the request take the lock again.
  handler(std::move(request));
  return true;
}

void Forwarder::answered(const FlowId& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void Forwarder::released(const FlowId& id) {
  std::lock_guard lock(mu_);
  --inFlight_;
  // Must run once for each request that offer() counted, as the entry is assumed to exist.
  if (auto it = inFlightBySource_.find(id.remote.address.value()); --it->second == 0) inFlightBySource_.erase(it);
}

void Forwarder::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace halvirvpn::netstack::tcp
