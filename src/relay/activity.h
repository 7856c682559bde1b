// When a relayed flow last moved data, and so when it goes idle. A flow lives
// while either direction carries data: it ends only once neither has moved
// anything for its idle limit.
#pragma once

#include <chrono>

#include "base/context.h"

namespace halvirvpn::relay {

// Used by one flow's steps, which never run at once: no lock.
class FlowActivity {
 public:
  explicit FlowActivity(base::Clock::duration idleLimit) : idleLimit_(idleLimit) { touch(); }
  virtual ~FlowActivity() = default;

  void touch() { last_ = base::Clock::now(); }
  // A datagram crossed, from the client or towards it.
  virtual void carried(bool /*fromClient*/) { touch(); }
  base::Clock::time_point idleAt() const { return last_ + idleLimit(); }
  bool idle(base::Clock::time_point now) const { return now >= idleAt(); }

 protected:
  virtual base::Clock::duration idleLimit() const { return idleLimit_; }

 private:
  const base::Clock::duration idleLimit_;
  base::Clock::time_point last_;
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
      ++awaited_;
    } else if (awaited_ > 0) {
      --awaited_;
    }
    touch();
  }

 private:
  base::Clock::duration idleLimit() const override {
    return awaited_ == 0 ? answeredLinger_ : FlowActivity::idleLimit();
  }

  const base::Clock::duration answeredLinger_;
  int awaited_ = 0;
};

}  // namespace halvirvpn::relay
