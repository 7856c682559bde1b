// Timers: retransmission (RFC 6298) and its twin the persist timer that
// probes a zero window, the delayed ACK, the reader's wake-up, the linger
// timer (TIME-WAIT, an orphan's FIN-WAIT-2, a handshake's limit), and the
// release of idle buffers' storage.
#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {

TimePoint Tcb::nextTimer() const {
  return std::min({retransmitAt_, delayedAckAt_, lingerAt_, readerWakeAt_, storageCheckAt_});
}

void Tcb::onTimer(TimePoint now) {
  now_ = now;
  if (state_ == State::Closed) return;
  if (lingerAt_ <= now) {
    finish(state_ == State::TimeWait ? std::nullopt : std::optional(base::connectionTimedOutError()));
    return;
  }
  if (readerWakeAt_ <= now) {
    readerWakeAt_ = kNever;
    events_ |= kReadable;
  }
  if (delayedAckAt_ <= now) {
    delayedAckAt_ = kNever;
    if (ackOwed_ || unackedSegments_ > 0) sendAck();
  }
  if (retransmitAt_ <= now) {
    retransmitAt_ = kNever;
    onRetransmitTimeout();
  }
  if (storageCheckAt_ <= now) {
    storageCheckAt_ = kNever;
    if (lastMoved_ + kIdleStorageRelease > now)
      storageCheckAt_ = lastMoved_ + kIdleStorageRelease;
    else
      releaseIdleStorage();
  }
}

void Tcb::dataMoved() {
  if (state_ == State::Closed) return;  // its timers have stopped; the owner frees it all soon
  lastMoved_ = now_;
  if (storageCheckAt_ == kNever) storageCheckAt_ = now_ + kIdleStorageRelease;
}

// Only empty buffers let go: positions, windows and the SACK state stay as
// they are, and the next byte allocates again from the current position.
void Tcb::releaseIdleStorage() {
  if (sendEnd_ == sndUna_) sendRing_.release();
  if (rcv_.readable() == 0 && !rcv_.hasOutOfOrder()) rcv_.release();
  scratch_ = std::vector<std::byte>();  // not {}: that keeps the capacity
}

void Tcb::onRetransmitTimeout() {
  const bool handshake = handshaking();
  if (++retries_ > (handshake ? kMaxSynRetries : kMaxRetries)) {
    if (!handshake) sendReset();
    finish(base::connectionTimedOutError());
    return;
  }
  rto_.backoff();
  rttProbe_.reset();
  if (handshake) {
    sendSyn();
    armRetransmit();
    return;
  }
  if (sndWnd_ == 0 && sendEnd_ > sndUna_) {
    // Zero-window probe: one byte past the window, repeated with backoff
    // for as long as the peer keeps answering.
    const std::size_t sent = sendData(sndUna_, 1, sndUna_ < sndMax_);
    sndNxt_ = std::max(sndNxt_, sndUna_ + sent);
    sndMax_ = std::max(sndMax_, sndNxt_);
    armRetransmit();
    return;
  }
  congestion_.onTimeout(std::size_t(sndMax_ - sndUna_));
  recovery_.reset();
  sndNxt_ = sndUna_;
  finInFlight_ = false;
  output();
  armRetransmit();
}

void Tcb::armRetransmit() { retransmitAt_ = now_ + rto_.rto(); }

// Timestamp values count milliseconds of the steady clock.
std::uint32_t Tcb::timestampNow() const {
  return std::uint32_t(std::chrono::duration_cast<Millis>(now_.time_since_epoch()).count());
}

}  // namespace halvirvpn::netstack::tcp
