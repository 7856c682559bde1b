/*
 * Puts a lock, blocking waits and deadlines around the state machine in tcb_. A call that changes
 * it takes mu_, passes in the current time and then runs settle(), which turns the events raised
 * into wake-ups, callbacks and the next timer request. read(), write() and waitEstablished() sleep
 * on condition variables and test their condition again after each wake-up. settle() uses
 * weak_from_this(), so the object must be owned by a shared_ptr before it is opened.
 */
#include "netstack/tcp/connection.h"

#include "netstack/inbound_batch.h"

namespace halvirvpn::netstack::tcp {

Connection::Connection(std::shared_ptr<ConnectionHost> host, const Params& params)
    : host_(std::move(host)), tcb_(*host_, params) {}

Connection::~Connection() = default;

Connection::State Connection::state() const {
  std::lock_guard lock(mu_);
  return tcb_.state();
}

// Needs mu_ held. Both callbacks run inside that lock, and mu_ is not recursive, so a callback
// that calls a locking method of this connection would deadlock.
void Connection::settle() {
  const std::uint8_t events = tcb_.takeEvents();
  if (events & Tcb::kReadable) readable_.notify_all();
  if (events & Tcb::kWritable) writable_.notify_all();
  if (events && onReady_) onReady_();
  if (events & Tcb::kEnded) {
    // This can drop the table's reference while mu_ is still locked, so the caller must hold a
    // reference of its own.
    host_->detach(id(), this);
    // The exchange empties onFailure_ before the call, so one registration fires at most once.
    if (tcb_.error() && onFailure_) std::exchange(onFailure_, nullptr)();
  }
  // Only an earlier time is asked for. With a wake-up pending at 5 s, a timer that moves to 8 s
  // schedules nothing now; onTimer() runs at 5 s and the settle() there asks for 8 s.
  if (const TimePoint next = tcb_.nextTimer(); next < wakeAt_) {
    wakeAt_ = next;
    host_->schedule(weak_from_this(), next);
  }
}

void Connection::openActive() {
  std::lock_guard lock(mu_);
  tcb_.openActive(base::Clock::now());
  settle();
}

void Connection::openPassive(const SegmentHeader& syn) {
  std::lock_guard lock(mu_);
  tcb_.openPassive(syn, base::Clock::now());
  settle();
}

base::Status Connection::waitEstablished(const base::ContextPtr& ctx) {
  std::optional<base::Context::CallbackId> callback;
  if (ctx) {
    // The callback takes mu_ before it notifies, so a cancellation cannot slip in between the
    // loop's check of ctx and its wait. The weak reference keeps the context from prolonging the
    // connection's life.
    callback = ctx->onCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->writable_.notify_all();
      }
    });
  }
  Lock lock(mu_);
  while (tcb_.handshaking()) {
    if (ctx && ctx->done()) break;
    if (ctx && ctx->deadline())
      writable_.wait_until(lock, *ctx->deadline());
    else
      writable_.wait(lock);
  }
  // Still handshaking means that the loop left through ctx->done(), so ctx is not null here.
  if (tcb_.handshaking()) {
    tcb_.abort(ctx->canceled() ? base::canceledError() : base::timeoutError(), false, base::Clock::now());
    settle();
  }
  // A connection that completed its handshake is handed over even if it has
  // ended since: its reader still gets the bytes that arrived, then the error.
  base::Status result;
  if (tcb_.state() == State::Closed && !tcb_.handshakeDone())
    result = tcb_.error().value_or(base::closedError());
  lock.unlock();
  if (callback) ctx->removeCallback(*callback);
  return result;
}

bool Connection::onSegment(const Segment& segment) {
  std::lock_guard lock(mu_);
  const bool ours = tcb_.onSegment(segment, base::Clock::now(), InboundBatch::open());
  // The flag limits this to one deferred action at a time, however many segments arrive before it
  // runs. The shared reference in the lambda keeps the connection alive even if settle() detaches
  // it first.
  if (tcb_.ackHeld() && !heldAckDeferred_) {
    heldAckDeferred_ = true;
    InboundBatch::defer([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->heldAckDeferred_ = false;
      self->tcb_.sendHeldAck(base::Clock::now());
      self->settle();
    });
  }
  settle();
  return ours;
}

void Connection::onTimer() {
  std::lock_guard lock(mu_);
  // The pending wake-up is now spent. Left in place, its old time would make settle() skip every
  // later timer.
  wakeAt_ = kNever;
  tcb_.onTimer(base::Clock::now());
  settle();
}

void Connection::onFailure(std::function<void()> failed) {
  std::lock_guard lock(mu_);
  onFailure_ = std::move(failed);
  // The connection may have failed before this registration, in which case settle() has already
  // passed, so the callback runs here at once.
  if (onFailure_ && tcb_.state() == State::Closed && tcb_.error()) std::exchange(onFailure_, nullptr)();
}

void Connection::abort(const base::Error& why, bool sendReset) {
  std::lock_guard lock(mu_);
  tcb_.abort(why, sendReset, base::Clock::now());
  settle();
}

base::Result<std::size_t> Connection::read(std::span<std::byte> buffer) {
  Lock lock(mu_);
  for (;;) {
    const TimePoint now = base::Clock::now();
    // Tried before the deadline is checked, so a result that is ready is returned even when the
    // deadline has passed.
    if (auto result = tcb_.read(buffer, now)) {
      settle();
      return std::move(*result);
    }
    if (readDeadline_ && now >= *readDeadline_) return base::timeoutError();
    if (readDeadline_)
      readable_.wait_until(lock, *readDeadline_);
    else
      readable_.wait(lock);
  }
}

base::Status Connection::write(std::span<const std::byte> data) {
  Lock lock(mu_);
  // Loops until all of the data is taken. An error or a deadline midway does not report how many
  // bytes were already accepted.
  while (!data.empty()) {
    if (auto error = tcb_.writeError()) return *error;
    const TimePoint now = base::Clock::now();
    if (writeDeadline_ && now >= *writeDeadline_) return base::timeoutError();
    if (tcb_.sendRoom() == 0) {
      if (writeDeadline_)
        writable_.wait_until(lock, *writeDeadline_);
      else
        writable_.wait(lock);
      continue;
    }
    auto written = tcb_.write(data, now);
    settle();
    if (!written.ok()) return written.error();
    data = data.subspan(*written);
  }
  return base::Status::success();
}

base::Result<std::size_t> Connection::tryRead(std::span<std::byte> buffer) {
  std::lock_guard lock(mu_);
  auto result = tcb_.read(buffer, base::Clock::now());
  if (!result) return base::wouldBlockError();
  settle();
  return std::move(*result);
}

base::Result<std::size_t> Connection::tryWrite(std::span<const std::byte> data) {
  // The segments this write lets out reach the link together, once the lock is let go.
  InboundBatch batch;
  std::lock_guard lock(mu_);
  if (auto error = tcb_.writeError()) return *error;
  if (tcb_.sendRoom() == 0) return base::wouldBlockError();
  auto written = tcb_.write(data, base::Clock::now());
  settle();
  return written;
}

void Connection::onReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  onReady_ = std::move(ready);
}

base::Status Connection::closeWrite() {
  std::lock_guard lock(mu_);
  base::Status status = tcb_.shutdownWrite(base::Clock::now());
  settle();
  return status;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  tcb_.close(base::Clock::now());
  settle();
}

void Connection::setReadDeadline(base::Deadline deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  // Wakes waiting readers so that they loop and wait by the new deadline instead of the one they
  // went to sleep with.
  readable_.notify_all();
}

void Connection::setWriteDeadline(base::Deadline deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  writable_.notify_all();
}

}  // namespace halvirvpn::netstack::tcp
