/*
 * Keeps wake-ups in a heap with the earliest on top and runs each due client's onTimer on one
 * thread. schedule and stop change the heap under mu_ and signal cv_, so the thread works out
 * afresh what to wait for.
 */
#include "netstack/tcp/timers.h"

namespace halvirvpn::netstack::tcp {

TimerThread::TimerThread() : thread_([this] { run(); }) {}

TimerThread::~TimerThread() { stop(); }

void TimerThread::schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A later entry leaves the current wait correct, so only a new earliest one signals.
  const bool earliest = queue_.empty() || when < queue_.top().when;
  queue_.push({when, std::move(client)});
  if (earliest) cv_.notify_one();
}

void TimerThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_ = {};
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (const auto when = queue_.top().when; base::Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::shared_ptr<TimerClient> client = queue_.top().client.lock();
    queue_.pop();
    if (!client) continue;
    // onTimer runs unlocked so that it can call schedule, which takes mu_.
    lock.unlock();
    client->onTimer();
    client.reset();
    lock.lock();
  }
}

}  // namespace halvirvpn::netstack::tcp
