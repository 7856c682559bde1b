#include "base/context.h"

#include <algorithm>

namespace halvirvpn::base {

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  attach(child, parent);
  return child;
}

std::shared_ptr<Context> Context::withDeadline(const std::shared_ptr<Context>& parent, Clock::time_point deadline) {
  std::shared_ptr<Context> child(new Context());
  auto parentDeadline = parent->deadline();
  child->deadline_ = parentDeadline ? std::min(*parentDeadline, deadline) : deadline;
  attach(child, parent);
  return child;
}

void Context::attach(const std::shared_ptr<Context>& child, const std::shared_ptr<Context>& parent) {
  if (!child->deadline_) child->deadline_ = parent->deadline();
  child->parent_ = parent;
  // A weak reference: the child may be released while the parent lives on.
  std::weak_ptr<Context> weakChild = child;
  child->parentCallback_ = parent->onCancel([weakChild] {
    if (auto c = weakChild.lock()) c->cancelWith(State::Canceled);
  });
}

Context::~Context() {
  if (auto parent = parent_.lock()) parent->removeCallback(parentCallback_);
}

void Context::cancel() { cancelWith(State::Canceled); }

void Context::cancelWith(State why) {
  std::unique_lock lock(mu_);
  if (state_ != State::Active) return;
  state_ = why;
  runner_ = std::this_thread::get_id();
  cv_.notify_all();
  // One callback at a time, taken under the lock, so that removeCallback
  // either removes a callback before it runs or waits until it has run.
  while (!callbacks_.empty()) {
    running_ = callbacks_.front().first;
    std::function<void()> fn = std::move(callbacks_.front().second);
    callbacks_.erase(callbacks_.begin());
    lock.unlock();
    fn();
    fn = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
    running_ = 0;
    callbackDone_.notify_all();
  }
}

Context::State Context::state() const {
  std::lock_guard lock(mu_);
  if (state_ != State::Active) return state_;
  if (deadline_ && Clock::now() >= *deadline_) return State::DeadlineExceeded;
  return State::Active;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::waitUntil(Clock::time_point until) const {
  if (deadline_) until = std::min(until, *deadline_);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return state_ != State::Active; });
  lock.unlock();
  return done();
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return state_ != State::Active; });
  } else {
    cv_.wait(lock, [&] { return state_ != State::Active; });
  }
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Canceled) {
      CallbackId id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;  // onCancel ran it at once: it was never registered
  std::unique_lock lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
  // A callback may remove itself, or another, from the thread that runs them.
  if (runner_ != std::this_thread::get_id()) callbackDone_.wait(lock, [&] { return running_ != id; });
}

}  // namespace halvirvpn::base
