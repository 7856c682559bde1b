// A bounded pool of small-stack threads for the node's flow tasks and copy
// tasks: threads are started on demand up to a fixed cap, idle ones exit
// after a while, and a submission never waits: with every worker busy and the
// cap reached it is refused, and the refused task is dropped unrun (its
// captures are released on the caller's thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "platform/thread.h"

namespace halvirvpn::nodehost {

class WorkerPool {
 public:
  struct Settings {
    std::size_t maxWorkers = 0;
    std::size_t stackBytes = 0;
    std::chrono::milliseconds idleTimeout{0};
  };

  explicit WorkerPool(Settings settings);
  ~WorkerPool();  // stops
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker or a new one; false when the pool is
  // stopped or every one of its maxWorkers is busy. A worker counts as free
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

  void run(Worker& self, std::function<void()> task);
  void reapExited();

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // never longer than idle_
  std::list<Worker> workers_;
  std::size_t live_ = 0;  // workers not exiting
  std::size_t idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace halvirvpn::nodehost
