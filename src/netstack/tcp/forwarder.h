// The TCP forwarder: SYNs that match no endpoint become ForwarderRequests,
// each handed to the handler on a thread of its own. A flow stays pending
// until its request is answered (repeated SYNs are ignored meanwhile), and
// at most maxInFlight requests live at once.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "netstack/tcp/demux.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/tcp.h"

namespace halvirvpn::netstack::tcp {

// Threads that each run one task, joined on close.
class TaskGroup {
 public:
  ~TaskGroup() { joinAll(); }
  void spawn(std::function<void()> task);
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

class Forwarder {
 public:
  void configure(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler);
  // Offers a SYN that matched no endpoint; false when no forwarder is set.
  bool offer(const std::shared_ptr<TcpProtocol::Impl>& protocol, const FlowId& id, const SegmentHeader& syn);
  // The request for `id` was answered: later SYNs go to the endpoint table.
  void answered(const FlowId& id);
  // A request object went away.
  void released();
  // No more requests; waits for every handler to return.
  void close();

 private:
  std::mutex mu_;
  ForwarderHandler handler_;
  std::size_t receiveWindow_ = 0;
  std::size_t maxInFlight_ = 0;
  std::size_t inFlight_ = 0;
  std::unordered_set<FlowId, FlowHash> pending_;
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace halvirvpn::netstack::tcp
