// A bounded multi-producer, multi-consumer queue that can be closed: the
// hand-off between threads that own different halves of a pipeline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

namespace halvirvpn::base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds without waiting; false when full or closed (the item is untouched).
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }
  bool tryPush(T&& item) { return tryPush(item); }
  // Adds as many of `items` as there is room for, in order, under one lock
  // and with one wake-up; returns how many (none once closed).
  std::size_t tryPushSome(std::span<T> items) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      n = std::min(items.size(), capacity_ - std::min(capacity_, items_.size()));
      for (std::size_t i = 0; i < n; ++i) items_.push_back(std::move(items[i]));
    }
    if (n > 0) notEmpty_.notify_all();
    return n;
  }

  // Waits for room; false when the queue is closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> tryPop() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Waits for an item, then moves as many as are waiting, up to out.size()
  // (at least one), into `out` under one lock; 0 once closed and drained.
  std::size_t popSome(std::span<T> out) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    const std::size_t n = std::min(out.size(), items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    if (n > 0) notFull_.notify_all();
    return n;
  }

  // Waits until `deadline` at most.
  template <typename Clock, typename Duration>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Wakes every waiter; later pushes fail, items already queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace halvirvpn::base
