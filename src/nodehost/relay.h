// The byte and datagram relays between a client's flow and the node's own
// outbound connection. A flow lives while either direction carries data: a
// direction waits as long as the other keeps the flow busy, and the flow ends
// only once neither has moved anything for its idle limit.
#pragma once

#include <atomic>
#include <chrono>

#include "base/connection.h"
#include "base/context.h"
#include "platform/worker_pool.h"

namespace halvirvpn::nodehost {

// When a flow last moved data, in either direction.
class FlowActivity {
 public:
  explicit FlowActivity(base::Clock::duration idleLimit) : idleLimit_(idleLimit) { touch(); }
  virtual ~FlowActivity() = default;

  void touch() { last_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // A datagram crossed, from the client or towards it.
  virtual void carried(bool /*fromClient*/) { touch(); }
  base::Clock::time_point idleAt() const {
    return base::Clock::time_point(base::Clock::duration(last_.load(std::memory_order_relaxed))) + idleLimit();
  }
  bool idle(base::Clock::time_point now) const { return now >= idleAt(); }

 protected:
  virtual base::Clock::duration idleLimit() const { return idleLimit_; }

 private:
  const base::Clock::duration idleLimit_;
  std::atomic<base::Clock::rep> last_{0};
};

// A lookup flow (UDP to port 53) whose every query has been answered has
// nothing more to wait for: it ends `answeredLinger` after the last answer,
// so a client that resolves many names from fresh ports holds few flows.
class LookupActivity final : public FlowActivity {
 public:
  LookupActivity(base::Clock::duration idleLimit, base::Clock::duration answeredLinger)
      : FlowActivity(idleLimit), answeredLinger_(answeredLinger) {}

  void carried(bool fromClient) override {
    if (fromClient) {
      awaited_.fetch_add(1, std::memory_order_relaxed);
    } else {
      int awaited = awaited_.load(std::memory_order_relaxed);
      while (awaited > 0 && !awaited_.compare_exchange_weak(awaited, awaited - 1, std::memory_order_relaxed)) {
      }
    }
    touch();
  }

 private:
  base::Clock::duration idleLimit() const override {
    return awaited_.load(std::memory_order_relaxed) == 0 ? answeredLinger_ : FlowActivity::idleLimit();
  }

  const base::Clock::duration answeredLinger_;
  std::atomic<int> awaited_{0};
};

// Copies both ways until both directions have ended, then closes both. An
// orderly end of stream is passed on as a half-close and the other direction
// goes on; any other end (idle limit, an error, a reset from either side)
// aborts both connections, so each peer sees a reset, never a clean end.
// One direction runs on the calling thread, the other on `pool` (refused:
// both are aborted at once).
void relayStream(platform::WorkerPool& pool, base::StreamConnection& client, base::StreamConnection& outbound,
                 FlowActivity& activity);

// Copies datagrams both ways, empty ones too, until the flow is idle or
// either direction fails; then closes the outbound connection and the client
// side, which ends the other direction. Returns once both copies have
// stopped. With a LookupActivity the client's datagrams count as queries and
// the destination's as answers.
void relayDatagrams(platform::WorkerPool& pool, base::DatagramConnection& client, base::DatagramConnection& outbound,
                    FlowActivity& activity);

}  // namespace halvirvpn::nodehost
