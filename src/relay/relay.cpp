/*
 * Moves bytes or datagrams between pairs of connections on a pool of worker threads. Adding a flow
 * queues it; a worker takes it, runs one step without the lock, and then finishes it, queues it
 * again, or leaves it until readiness, a failure, end() or its idle timer brings it back. The lock
 * guards the queue, the timers and the flow table, while a flow's connections and buffers belong
 * to the one worker running it. A flow that is over is first finished, then erased, and last has
 * its `ended` called.
 */
#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <type_traits>

namespace halvirvpn::relay {
namespace {

using base::Clock;

// One read's worth: the scratch buffer of a worker, and the most a
// direction's remainder can hold.
constexpr std::size_t kScratchBytes = 32 * 1024;
// What one step moves before other flows get their turn.
constexpr std::size_t kStepBudgetBytes = 256 * 1024;
// The scratch buffer does not count here: each worker keeps it on the heap.
constexpr std::size_t kWorkerStackBytes = 128 * 1024;
// Later than any real time, so a flow's first idle time arms a timer.
constexpr Clock::time_point kNoTimer = Clock::time_point::max();

}  // namespace

// A flow as the workers see it: its steps, its end, and its place in the
// relay's queue and timers (those under the relay's lock).
class Relay::Flow {
 public:
  // Waiting needs an event or a timer to run again, Yield goes straight back to the queue, and the
  // other two lead to finish().
  enum class Outcome { Waiting, Yield, Closed, Aborted };

  virtual ~Flow() = default;
  // Never runs on two threads at once; the first attaches the connections.
  virtual Outcome step(std::span<std::byte> scratch) = 0;
  // Closes (orderly) or aborts both connections and lets them go.
  virtual void finish(bool orderly) = 0;
  virtual Clock::time_point idleAt() const = 0;

  FlowId id = 0;
  // What its connections' readiness and failures call; set before its first step.
  std::function<void()> wake, fail;
  std::function<void()> ended;
  std::atomic<bool> ending{false};  // end(), stop(), or a failure told by a connection
  // A flow is never queued and running at once: a wake during its step sets `again` instead, which
  // keeps the flow out of two workers' hands.
  bool queued = false, running = false, again = false;
  Clock::time_point timerAt = kNoTimer;
};

namespace {

template <typename Connection>
class FlowOf final : public Relay::Flow {
 public:
  static constexpr bool kStream = std::is_same_v<Connection, base::StreamConnection>;

  FlowOf(std::unique_ptr<Connection> client, std::unique_ptr<Connection> server,
         std::unique_ptr<FlowActivity> activity, platform::SocketWatcher& watcher, std::atomic<std::size_t>& held)
      : ends_{std::move(client), std::move(server)}, activity_(std::move(activity)), watcher_(watcher), held_(held) {}

  Outcome step(std::span<std::byte> scratch) override {
    if (!attached_ && !attach()) return Outcome::Aborted;
    if (ending) return Outcome::Aborted;
    // Both directions draw on this one budget: 256 KiB is eight full reads of 32 KiB.
    std::size_t budget = kStepBudgetBytes;
    const Move toServer = move(dirs_[0], *ends_[0], *ends_[1], scratch, budget, true);
    const Move toClient = move(dirs_[1], *ends_[1], *ends_[0], scratch, budget, false);
    if (toServer == Move::Failed || toClient == Move::Failed || ending) return Outcome::Aborted;
    if (toServer == Move::Ended && toClient == Move::Ended) return Outcome::Closed;
    // Checked after the moves, so data that was already waiting counts as activity before the flow
    // is judged idle.
    if (activity_->idle(Clock::now())) return Outcome::Aborted;
    if (toServer == Move::Yield || toClient == Move::Yield) return Outcome::Yield;
    return Outcome::Waiting;
  }

  // The last use of the connections, so no step may follow. The callbacks are cleared before
  // closing, so that the close does not call back into the relay. activity_ stays, since work()
  // still asks for idleAt() afterwards.
  void finish(bool orderly) override {
    for (auto& end : ends_) {
      end->onReady(nullptr);
      if constexpr (kStream) {
        end->onFailure(nullptr);
        if (orderly) {
          end->close();
        } else {
          end->abort();
        }
      } else {
        end->close();
      }
    }
    for (auto& dir : dirs_) drop(dir);
    for (auto& end : ends_) end.reset();
  }

  Clock::time_point idleAt() const override { return activity_->idleAt(); }

 private:
  enum class Move { Waiting, Yield, Ended, Failed };

  struct Direction {
    // What the destination has not taken yet of the last read (a datagram
    // is kept whole, an empty one too).
    std::optional<std::vector<std::byte>> remainder;
    // How much of the remainder has been written; held_ counts the whole remainder until it is
    // dropped.
    std::size_t taken = 0;
    bool ended = false;  // the source ended in order and that was passed on
  };

  bool attach() {
    attached_ = true;
    for (auto& end : ends_) {
      if (!platform::attachToWatcher(*end, watcher_).ok()) return false;
      end->onReady(wake);
      if constexpr (kStream) end->onFailure(fail);
    }
    return true;
  }

  void keep(Direction& dir, std::span<const std::byte> rest) {
    dir.remainder.emplace(rest.begin(), rest.end());
    dir.taken = 0;
    held_ += rest.size();
  }
  void drop(Direction& dir) {
    if (!dir.remainder) return;
    held_ -= dir.remainder->size();
    dir.remainder.reset();
  }

  void carried(bool fromClient) {
    if constexpr (kStream) {
      // A stream read is not one message, so only datagrams are counted by direction, as queries
      // and answers.
      activity_->touch();
    } else {
      activity_->carried(fromClient);
    }
  }

  // Moves what can move now from `source` to `destination`.
  Move move(Direction& dir, Connection& source, Connection& destination, std::span<std::byte> scratch,
            std::size_t& budget, bool fromClient) {
    for (;;) {
      if (dir.remainder) {
        const std::span<const std::byte> rest = std::span(*dir.remainder).subspan(dir.taken);
        auto n = destination.tryWrite(rest);
        if (!n) return base::wouldBlock(n.error()) ? Move::Waiting : Move::Failed;
        // A datagram was counted when it was read, so only a stream's progress is noted here.
        if constexpr (kStream) activity_->touch();
        // A datagram counts as taken whole; an empty one leaves 0 == 0 below and is dropped too.
        dir.taken += kStream ? *n : rest.size();
        if (dir.taken == dir.remainder->size()) drop(dir);
        continue;
      }
      if (dir.ended) return Move::Ended;
      if (budget == 0) return Move::Yield;
      auto n = source.tryRead(scratch);
      if (!n) return base::wouldBlock(n.error()) ? Move::Waiting : Move::Failed;
      if constexpr (kStream) {
        if (*n == 0) {
          // The source has ended: the destination's write side is closed, while the other
          // direction may go on. No bytes are lost, as the loop reads only when no remainder is
          // left.
          dir.ended = true;
          return destination.closeWrite().ok() ? Move::Ended : Move::Failed;
        }
      }
      carried(fromClient);
      // Charging at least 1 makes a run of empty datagrams use up the budget too, and the min
      // keeps the unsigned value from wrapping.
      budget -= std::min(budget, std::max<std::size_t>(*n, 1));
      const std::span<const std::byte> data = scratch.first(*n);
      auto written = destination.tryWrite(data);
      if (!written) {
        if (!base::wouldBlock(written.error())) return Move::Failed;
        keep(dir, data);
        return Move::Waiting;
      }
      if constexpr (kStream) {
        activity_->touch();
        // Of 32768 bytes read with 10000 written, 22768 are kept. The source is not read again
        // until they are gone, which slows a fast sender and limits the direction to one read's
        // worth of memory.
        if (*written < data.size()) keep(dir, data.subspan(*written));
      }
    }
  }

  std::unique_ptr<Connection> ends_[2];  // client, server
  Direction dirs_[2];                    // to the server, to the client
  const std::unique_ptr<FlowActivity> activity_;
  platform::SocketWatcher& watcher_;
  std::atomic<std::size_t>& held_;
  bool attached_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::start(Settings settings) {
  auto watcher = platform::SocketWatcher::create();
  if (!watcher) return watcher.error();
  HALVIRVPN_TRY((*watcher)->start());
  std::unique_ptr<Relay> relay(new Relay(std::move(*watcher)));
  relay->threads_ = 1;
  // A setting of 0 still gives one worker. The plain pointer each one holds stays valid because
  // stop() joins them before the relay is destroyed.
  for (std::size_t i = 0; i < std::max<std::size_t>(settings.workers, 1); ++i) {
    auto worker = platform::Thread::start(kWorkerStackBytes, [self = relay.get()] {
      std::vector<std::byte> scratch(kScratchBytes);
      self->work(scratch);
    });
    if (!worker) return worker.error();  // the relay stops, joining those started
    relay->workers_.push_back(std::move(*worker));
    ++relay->threads_;
  }
  return relay;
}

Relay::Relay(std::unique_ptr<platform::SocketWatcher> watcher) : watcher_(std::move(watcher)) {}

Relay::~Relay() { stop(); }

// Aborts the remaining flows and waits for the workers, so it must not run on one of them, for
// instance from an `ended` callback there.
void Relay::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, flow] : flows_) {
      flow->ending = true;
      if (!flow->running && !flow->queued) enqueue(flow);
      if (flow->running) flow->again = true;
    }
    cv_.notify_all();
  }
  // Joined without the lock, which the workers need to finish their last flows. The watcher stops
  // after them, as a flow's first step may still attach to it.
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  watcher_->stop();
  threads_ = 0;
}

Relay::FlowId Relay::addStream(std::unique_ptr<base::StreamConnection> client,
                               std::unique_ptr<base::StreamConnection> server, std::unique_ptr<FlowActivity> activity,
                               std::function<void()> ended) {
  auto flow = std::make_shared<FlowOf<base::StreamConnection>>(std::move(client), std::move(server),
                                                               std::move(activity), *watcher_, held_);
  flow->ended = std::move(ended);
  return add(flow);
}

Relay::FlowId Relay::addDatagrams(std::unique_ptr<base::DatagramConnection> client,
                                  std::unique_ptr<base::DatagramConnection> server,
                                  std::unique_ptr<FlowActivity> activity, std::function<void()> ended) {
  auto flow = std::make_shared<FlowOf<base::DatagramConnection>>(std::move(client), std::move(server),
                                                                 std::move(activity), *watcher_, held_);
  flow->ended = std::move(ended);
  return add(flow);
}

// `ended` may run before this returns: right here when the relay is stopping, or on a worker as
// soon as the lock is free.
Relay::FlowId Relay::add(std::shared_ptr<Flow> flow) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    flow->finish(false);
    if (flow->ended) flow->ended();
    return 0;
  }
  const FlowId id = nextId_++;
  flow->id = id;
  // The callbacks hold the id and not the flow, so one that comes late finds no entry in flows_
  // and does nothing.
  flow->wake = [this, id] { wake(id); };
  flow->fail = [this, id] {
    std::lock_guard lock(mu_);
    endLater(id);
  };
  flows_.emplace(id, flow);
  enqueue(flow);
  return id;
}

void Relay::end(FlowId id) {
  std::unique_lock lock(mu_);
  if (!endLater(id)) return;
  // On return the connections have been let go, though `ended` may still be about to run. The wait
  // blocks the calling thread, so another one must be free to work the flow off.
  gone_.wait(lock, [&] { return flows_.count(id) == 0; });
}

// The caller holds mu_. A running flow is given another step, as the present one may already be
// past its last look at `ending`.
bool Relay::endLater(FlowId id) {
  const auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  it->second->ending = true;
  if (it->second->running) {
    it->second->again = true;
  } else if (!it->second->queued) {
    enqueue(it->second);
  }
  return true;
}

void Relay::wake(FlowId id) {
  std::lock_guard lock(mu_);
  const auto it = flows_.find(id);
  if (it == flows_.end()) return;
  if (it->second->running) {
    it->second->again = true;
  } else if (!it->second->queued) {
    enqueue(it->second);
  }
}

void Relay::enqueue(const std::shared_ptr<Flow>& flow) {
  flow->queued = true;
  ready_.push(flow);
  cv_.notify_one();
}

std::size_t Relay::flowCount() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

std::size_t Relay::heldBytes() const { return held_.load(); }

void Relay::fireTimers(std::unique_lock<std::mutex>&) {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [when, id] = timers_.top();
    timers_.pop();
    const auto it = flows_.find(id);
    // Replaced entries stay in the heap. If a flow's timer at second 60 gives way to one at second
    // 12, timerAt is 12, and the entry for 60 no longer matches when it comes up.
    if (it == flows_.end() || it->second->timerAt != when) continue;
    it->second->timerAt = kNoTimer;
    if (!it->second->running && !it->second->queued) enqueue(it->second);
  }
}

void Relay::work(std::span<std::byte> scratch) {
  std::unique_lock lock(mu_);
  for (;;) {
    fireTimers(lock);
    if (ready_.empty()) {
      if (stopping_ && flows_.empty()) return;
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: the heap may change while the lock is let go.
        const Clock::time_point next = timers_.top().first;
        cv_.wait_until(lock, next);
      }
      continue;
    }
    std::shared_ptr<Flow> flow = std::move(ready_.front());
    ready_.pop();
    flow->queued = false;
    flow->running = true;
    lock.unlock();

    const Flow::Outcome outcome = flow->step(scratch);
    const bool done = outcome == Flow::Outcome::Closed || outcome == Flow::Outcome::Aborted;
    if (done) flow->finish(outcome == Flow::Outcome::Closed);
    // Read while `running` still keeps other workers away, because the activity has no lock of its
    // own.
    const Clock::time_point idleAt = flow->idleAt();

    lock.lock();
    flow->running = false;
    if (done) {
      flows_.erase(flow->id);
      gone_.notify_all();
      // Moved out before the flow is destroyed, and called without the lock so that it may add
      // flows to the relay.
      auto ended = std::move(flow->ended);
      flow.reset();
      lock.unlock();
      if (ended) ended();
      lock.lock();
      // The other workers may be asleep with no timer to wake them; the end of the last flow is
      // their signal to leave.
      if (stopping_ && flows_.empty()) cv_.notify_all();
      continue;
    }
    // A wake during the step means the step may have missed that data; without `again` it could
    // lie there until the idle timer.
    if (outcome == Flow::Outcome::Yield || std::exchange(flow->again, false)) enqueue(flow);
    // Only an earlier time needs a new entry, so steady traffic does not fill the heap. With a
    // 60-second limit and data at second 50, the entry for 60 stays, fires, finds the flow not
    // idle, and the one for 110 is armed then.
    if (idleAt < flow->timerAt) {
      flow->timerAt = idleAt;
      timers_.emplace(idleAt, flow->id);
      // A sleeping worker may have no deadline or a later one, and has to work out its wait again.
      cv_.notify_one();
    }
  }
}

}  // namespace halvirvpn::relay
