// One cancellation context (cancel + deadline) is handed to everything that
// blocks. Contexts form a tree: cancelling a parent cancels its children, and
// a child's deadline is never later than its parent's.
//
// Threads: base starts none. A context's callbacks run on the thread that
// cancels it or one of its ancestors; a deadline fires no callback, as every
// wait checks the deadline itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvirvpn::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  enum class State { Active, Canceled, DeadlineExceeded };

  // A context that is never cancelled and has no deadline.
  static std::shared_ptr<Context> background();
  // A child that ends when the parent ends or when cancel() is called.
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends at `deadline`.
  static std::shared_ptr<Context> withDeadline(const std::shared_ptr<Context>& parent, Clock::time_point deadline);
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();

  // Active, or why the context ended. Checks the deadline, so polling works
  // without any timer thread.
  State state() const;
  bool done() const { return state() != State::Active; }
  bool canceled() const { return state() == State::Canceled; }
  bool deadlineExceeded() const { return state() == State::DeadlineExceeded; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left until the deadline (nullopt without one; zero once passed).
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context ends or `until` passes; returns done().
  bool waitUntil(Clock::time_point until) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const;

  // Runs `fn` once when the context is cancelled (by cancel() or a parent's
  // cancel, not by the deadline passing: poll state() for that). Runs at once
  // when already cancelled. The id removes the callback again; should it be
  // running on another thread, removeCallback returns once it has finished,
  // so whatever the callback uses may be released right after.
  using CallbackId = unsigned long;
  CallbackId onCancel(std::function<void()> fn);
  void removeCallback(CallbackId id);

 private:
  Context() = default;
  void cancelWith(State why);
  static void attach(const std::shared_ptr<Context>& child, const std::shared_ptr<Context>& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::Active;
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  CallbackId parentCallback_ = 0;
  CallbackId nextId_ = 1;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  std::condition_variable callbackDone_;
  CallbackId running_ = 0;  // the callback being run, 0 when none
  std::thread::id runner_;  // the thread that runs the callbacks
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace halvirvpn::base
