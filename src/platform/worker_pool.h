// A bounded pool of small-stack threads (the node's dials): threads are
// started on demand up to a fixed cap, idle ones exit after a while, and a
// submission never waits. With every worker busy and the cap reached, a task
// waits in the queue while it holds fewer than maxQueued tasks; beyond that
// it is refused and dropped unrun (its captures are released on the caller's
// thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "platform/thread.h"

namespace halvirvpn::platform {

class WorkerPool {
 public:
  struct Settings {
    std::size_t maxWorkers = 0;
    std::size_t stackBytes = 0;
    std::chrono::milliseconds idleTimeout{0};
    std::size_t maxQueued = 0;  // tasks that may wait for a busy worker
  };

  explicit WorkerPool(Settings settings);
  ~WorkerPool();  // stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker or a new one, or queues it behind busy
  // workers; false when the pool is stopped, or its maxWorkers are busy and
  // maxQueued tasks wait. A worker counts as free
  // again as soon as its task has returned, before the task's captures are
  // released, so a capture whose destructor reports completion sees the
  // worker already available.
  bool trySubmit(std::function<void()> task);

  // Refuses new tasks, lets queued ones run, and joins every worker. Must not
  // be called from a worker.
  void stop();

  // Threads started and not yet joined, and of those the ones that have not
  // left for being idle (for tests and measurements).
  std::size_t threadCount() const;
  std::size_t liveWorkers() const;

 private:
  struct Worker {
    platform::Thread thread;
    bool exited = false;
  };

  // Called with mu_ held.
  bool startWorker(std::function<void()> task);
  void run(Worker& self, std::function<void()> task);
  void reapExited();

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // never longer than idle_ + maxQueued
  std::list<Worker> workers_;
  std::size_t live_ = 0;  // workers not exiting
  std::size_t idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace halvirvpn::platform
