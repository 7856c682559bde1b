// One relay for every pair of connections the program splices together: the
// node's clients' flows and its own outbound connections, and the HTTP
// library's loopback socket and a connection through the tunnel. It is
// driven by readiness (base::NonBlockingConnection): a flow that waits holds
// no thread and no copy buffer, and a few threads serve every flow.
//
// Semantics. A stream lives while either direction carries data and ends once
// neither has moved anything for its idle limit (activity.h). An orderly end
// of stream from one side is passed on as a half-close and the other
// direction goes on; both ended in order closes both connections. Any other
// end (the idle limit, a read or write error, a reset from either side, end()
// from outside, stop()) aborts both, so neither peer takes a cut stream for a
// whole one. A datagram flow relays every datagram, empty ones too, until it
// is idle or either side fails, then closes both.
//
// A direction reads its source only once its destination has taken
// everything read before, so a stalled flow leaves its bytes in the stack's
// or the kernel's buffers; what a destination took only in part waits in a
// remainder of its direction (at most one read) until it has gone.
//
// Threads. Started by start(), all owned by the relay and joined by stop()
// (or the destructor), which first aborts every flow still there:
// - its SocketWatcher's thread, which learns when host sockets are ready;
// - `workers` workers (2 by default) that run the flows' steps, one flow on
//   one thread at a time, and their idle timers; each has one scratch buffer.
// Readiness functions (on the stack's threads, the watcher's, or a caller's
// under a connection's lock) only queue the flow for a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/connection.h"
#include "base/error.h"
#include "platform/socket_watcher.h"
#include "platform/thread.h"
#include "relay/activity.h"

namespace halvirvpn::relay {

class Relay {
 public:
  struct Settings {
    std::size_t workers = 2;
  };
  using FlowId = std::uint64_t;

  static base::Result<std::unique_ptr<Relay>> start(Settings settings);
  ~Relay();  // stops
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Aborts every flow, waits until each has ended, joins the threads. Flows
  // added later are aborted at once.
  void stop();

  // Takes both ends of a flow and relays between them until it ends (the
  // client is the side that opened the flow, which LookupActivity counts
  // queries from). `ended` then runs once, on a relay thread (the caller's
  // once stopped), after both connections have gone.
  FlowId addStream(std::unique_ptr<base::StreamConnection> client, std::unique_ptr<base::StreamConnection> server,
                   std::unique_ptr<FlowActivity> activity, std::function<void()> ended);
  FlowId addDatagrams(std::unique_ptr<base::DatagramConnection> client,
                      std::unique_ptr<base::DatagramConnection> server, std::unique_ptr<FlowActivity> activity,
                      std::function<void()> ended);
  // Ends a flow at once, with aborts, and returns once both connections have
  // been aborted (so their resets are on their way); nothing when it has
  // ended already. Not on a relay thread.
  void end(FlowId id);

  // For tests and measurements: live flows, bytes held in remainders, threads.
  std::size_t flowCount() const;
  std::size_t heldBytes() const;
  std::size_t threadCount() const { return threads_.load(); }
  // Its watcher, for other sockets its users wait on (such as a listener).
  platform::SocketWatcher& watcher() { return *watcher_; }

  class Flow;

 private:
  explicit Relay(std::unique_ptr<platform::SocketWatcher> watcher);
  FlowId add(std::shared_ptr<Flow> flow);
  // Queues a flow for a worker, or has its running step go round again.
  void wake(FlowId id);
  // Marks a flow to end at its next step; false when it has gone. Under mu_.
  bool endLater(FlowId id);
  void enqueue(const std::shared_ptr<Flow>& flow);  // under mu_
  void work(std::span<std::byte> scratch);
  void fireTimers(std::unique_lock<std::mutex>& lock);

  const std::unique_ptr<platform::SocketWatcher> watcher_;
  std::vector<platform::Thread> workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;    // work for the workers
  std::condition_variable gone_;  // a flow has ended
  bool stopping_ = false;
  FlowId nextId_ = 1;
  std::unordered_map<FlowId, std::shared_ptr<Flow>> flows_;
  std::queue<std::shared_ptr<Flow>> ready_;
  using Timer = std::pair<base::Clock::time_point, FlowId>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::atomic<std::size_t> held_{0};  // bytes in every flow's remainders
  std::atomic<std::size_t> threads_{0};
};

}  // namespace halvirvpn::relay
