#include "platform/worker_pool.h"

namespace halvirvpn::platform {

WorkerPool::WorkerPool(Settings settings) : settings_(settings) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::trySubmit(std::function<void()> task) {
  reapExited();
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  // An idle worker takes the task, else a new one, else it waits its turn.
  if (queue_.size() >= idle_ && live_ < settings_.maxWorkers) return startWorker(std::move(task));
  if (queue_.size() >= idle_ && queue_.size() - idle_ >= settings_.maxQueued) return false;
  queue_.push_back(std::move(task));
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool WorkerPool::startWorker(std::function<void()> task) {
  // Started under the lock so stop() cannot miss it; the new thread waits for
  // the lock before it touches the list.
  Worker& worker = workers_.emplace_back();
  auto thread = Thread::start(settings_.stackBytes,
                              [this, &worker, task = std::move(task)]() mutable { run(worker, std::move(task)); });
  if (!thread) {
    workers_.pop_back();
    return false;
  }
  worker.thread = std::move(*thread);
  ++live_;
  return true;
}

void WorkerPool::run(Worker& self, std::function<void()> task) {
  for (;;) {
    task();
    std::unique_lock lock(mu_);
    ++idle_;
    lock.unlock();
    task = nullptr;  // its captures go once this worker is counted free
    lock.lock();
    const bool woken = wake_.wait_for(lock, settings_.idleTimeout, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken || queue_.empty()) {
      --live_;
      self.exited = true;
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

void WorkerPool::reapExited() {
  std::list<Worker> exited;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->exited) exited.splice(exited.end(), workers_, it);
      it = next;
    }
  }
  // Joining returns at once: these threads have left their loop.
  for (auto& worker : exited) worker.thread.join();
}

void WorkerPool::stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      all.splice(all.end(), workers_);
    }
    for (auto& worker : all) worker.thread.join();
    all.clear();
  }
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t WorkerPool::liveWorkers() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace halvirvpn::platform
