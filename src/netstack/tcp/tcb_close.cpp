// Ending: the user's shutdown and close, aborts, TIME-WAIT, and the end.
#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {

base::Status Tcb::shutdownWrite(TimePoint now) {
  now_ = now;
  if (userClosed_) return base::closedError();
  if (finQueued_) return base::Status::success();
  if (state_ != State::Established && state_ != State::CloseWait)
    return error_.value_or(base::closedError());
  queueFin();
  output();
  return base::Status::success();
}

void Tcb::queueFin() {
  finQueued_ = true;
  if (state_ == State::Established) state_ = State::FinWait1;
  if (state_ == State::CloseWait) state_ = State::LastAck;
}

void Tcb::close(TimePoint now) {
  now_ = now;
  if (userClosed_) return;
  userClosed_ = true;
  events_ |= kReadable | kWritable;
  switch (state_) {
    case State::Closed:
    case State::TimeWait:
      rcv_.release();
      return;
    case State::SynSent:
    case State::SynReceived:
      finish(base::closedError());
      return;
    default:
      break;
  }
  if (rcv_.readable() > 0) {
    sendReset();  // unread data is lost: say so rather than close cleanly
    finish(base::closedError());
    return;
  }
  rcv_.release();
  if (!finQueued_) queueFin();
  if (state_ == State::FinWait2) lingerAt_ = now_ + kOrphanFinWait2;
  output();
}

void Tcb::abort(const base::Error& why, bool reset, TimePoint now) {
  now_ = now;
  if (state_ == State::Closed) {
    // Closing the instance can reach a connection between its registration
    // and its open: it must then never open, or its handshake would wait for
    // timers that have stopped.
    if (!std::exchange(opened_, true)) error_ = why;
    return;
  }
  if (reset && synchronized() && state_ != State::TimeWait) sendReset();
  finish(why);
}

void Tcb::enterTimeWait() {
  state_ = State::TimeWait;
  retransmitAt_ = kNever;
  lingerAt_ = now_ + kTimeWait;
  sendRing_.release();
  events_ |= kReadable | kWritable;
}

void Tcb::finish(std::optional<base::Error> why) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (why && !error_) error_ = std::move(why);
  retransmitAt_ = delayedAckAt_ = lingerAt_ = readerWakeAt_ = storageCheckAt_ = kNever;
  sendRing_.release();
  if (userClosed_) rcv_.release();
  events_ |= kReadable | kWritable | kEnded;
}

}  // namespace halvirvpn::netstack::tcp
