// Sending: the writer's side, what the windows let out, what the peer's ACKs
// and SACK blocks say (RTT samples, congestion, loss recovery), and the
// segments themselves.
#include <algorithm>
#include <array>

#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {

// An empty result means writing is still allowed. A queued FIN refuses writes too, since sendEnd_
// fixes the FIN's sequence number and must not move after it.
std::optional<base::Error> Tcb::writeError() const {
  if (userClosed_ || finQueued_) return base::closedError();
  if (state_ == State::Closed || state_ == State::TimeWait)
    return error_.value_or(base::closedError());
  return std::nullopt;
}

// About twice what can be in flight: the writer stays a round trip ahead of
// the ACKs, and a peer that stops reading holds back only twice its window.
std::size_t Tcb::sendLimit() const {
  const std::size_t flight = std::min(congestion_.window(), maxSndWnd_);
  // The lower bound is itself capped by sendBufferMax_, because clamp needs its low end no higher
  // than its high end.
  return std::clamp(2 * flight, std::min(kInitialSendBuffer, sendBufferMax_), sendBufferMax_);
}

base::Result<std::size_t> Tcb::write(std::span<const std::byte> data, TimePoint now) {
  now_ = now;
  // Takes what fits and reports it, so the count can be less than data.size(), down to zero. If
  // the reserve fails, sendEnd_ has not moved and nothing was queued.
  const std::size_t n = std::min(sendRoom(), data.size());
  sendRing_.setLimit(sendLimit());
  if (!sendRing_.reserve(sendEnd_ + n)) return base::closedError();
  sendRing_.store(sendEnd_, data.first(n));
  sendEnd_ += n;
  if (n > 0) dataMoved();
  output();
  return n;
}

// Relies on onSegment() having checked ackPos against what was sent. The steps build on each
// other: stream positions first, then the window, then loss recovery and congestion, which read
// both, and last the state changes a FIN's ACK brings.
void Tcb::onAck(const Segment& s, std::uint64_t ackPos) {
  const SegmentHeader& h = s.header;
  retries_ = 0;  // the peer is alive
  const std::size_t roomBefore = sendRoom();
  const std::size_t window = std::size_t(h.window) << sendScale_;
  // A duplicate ACK brings nothing new: same position, same window, no data or FIN, while our data
  // is outstanding. A changed window makes it a window update, which must not count as a sign of
  // loss.
  const bool duplicate = ackPos == sndUna_ && s.payload.empty() && !h.has(kFlagFin) && window == sndWnd_ &&
                         sndMax_ > sndUna_;
  if (sackOk_) {
    for (std::size_t i = 0; i < h.options.sackCount; ++i) {
      const SackBlock& b = h.options.sack[i];
      recovery_.addSack({sendPos(b.start), sendPos(b.end)}, sndUna_, sndMax_);
    }
  }

  // The FIN takes one sequence number but no place in the ring. With sendEnd_ at 1000, an ACK of
  // the FIN gives ackPos 1001; the data part stops at 1000 and the check for sendEnd_ + 1 below
  // sees the FIN.
  const std::uint64_t dataAck = std::min(ackPos, sendEnd_);
  std::size_t acked = 0;
  if (dataAck > sndUna_) {
    acked = std::size_t(dataAck - sndUna_);
    sndUna_ = dataAck;
    // A timeout sets sndNxt_ back to sndUna_, and an ACK for data sent before it can then jump
    // past sndNxt_.
    sndNxt_ = std::max(sndNxt_, sndUna_);
    sendRing_.discardTo(sndUna_);
    dataMoved();
    if (timestampsOk_ && h.options.timestamps && h.options.timestamps->echo != 0) {
      rto_.sample(Millis(timestampNow() - h.options.timestamps->echo));
    } else if (rttProbe_ && sndUna_ >= rttProbe_->first) {
      rto_.sample(std::chrono::duration_cast<Millis>(now_ - rttProbe_->second));
      rttProbe_.reset();
    }
  }
  bool finJustAcked = false;
  if (finSent_ && !finAcked_ && ackPos == sendEnd_ + 1) {
    finAcked_ = finJustAcked = true;
    finInFlight_ = false;
  }
  // Takes the window only from a segment at least as new as the last one used, by sequence number
  // and then by ACK, so a reordered old segment can't bring back a stale window.
  if (seqLt(sndWl1_, h.seq) || (sndWl1_ == h.seq && seqLe(sndWl2_, h.ack))) {
    sndWnd_ = window;
    maxSndWnd_ = std::max(maxSndWnd_, window);
    sndWl1_ = h.seq;
    sndWl2_ = h.ack;
  }
  // Outside recovery, newly acknowledged bytes grow the congestion window; entering or leaving
  // recovery adjusts it instead.
  switch (recovery_.onAck(sndUna_, duplicate, sndNxt_, mss_)) {
    case LossRecovery::Transition::Entered:
      congestion_.onRecoveryStart(std::size_t(sndMax_ - sndUna_));
      break;
    case LossRecovery::Transition::Left:
      congestion_.onRecoveryEnd();
      break;
    case LossRecovery::Transition::None:
      if (acked > 0 && !recovery_.active()) congestion_.onAck(acked);
      break;
  }
  // Room comes from data acknowledged and from a limit that grew with the
  // windows; a blocked writer wakes once there is room worth a copy.
  const std::size_t room = sendRoom();
  if (room > roomBefore && (room >= wakeBytes(sendLimit()) || sndUna_ == sendEnd_)) events_ |= kWritable;
  // Progress restarts the timer for what is still outstanding, or stops it when nothing is. An ACK
  // without progress leaves the deadline alone.
  if (acked > 0 || finJustAcked) {
    if (sndUna_ < sndMax_ || finInFlight_)
      armRetransmit();
    else
      retransmitAt_ = kNever;
  }
  if (!finJustAcked) return;
  switch (state_) {
    case State::FinWait1:
      state_ = State::FinWait2;
      // With the user gone, nobody would end a wait for the peer's FIN, so the linger timer does.
      if (userClosed_) lingerAt_ = now_ + kOrphanFinWait2;
      break;
    case State::Closing:
      enterTimeWait();
      break;
    case State::LastAck:
      finish(std::nullopt);
      break;
    default:
      break;
  }
}

void Tcb::output() {
  // FinWait2 and TimeWait are left out because our FIN is acknowledged by then and nothing remains
  // to send.
  const bool sending = state_ == State::Established || state_ == State::CloseWait || state_ == State::FinWait1 ||
                       state_ == State::Closing || state_ == State::LastAck;
  while (sending) {
    if (recovery_.pipe(sndUna_, sndNxt_, mss_) >= congestion_.window()) break;
    // Holes go before new data. sendData() may send less than the hole, so only the part really
    // sent is marked and the loop comes back for the rest.
    if (auto hole = recovery_.nextRetransmission(sndUna_, sndNxt_, mss_)) {
      const std::size_t sent = sendData(hole->start, std::size_t(hole->end - hole->start), true);
      recovery_.retransmitted({hole->start, hole->start + sent});
      continue;
    }
    const std::size_t pending = std::size_t(sendEnd_ - sndNxt_);
    if (pending > 0) {
      const std::uint64_t windowEnd = sndUna_ + sndWnd_;
      if (sndNxt_ >= windowEnd) break;  // zero window: the persist timer takes over
      // Take 5000 bytes pending, an MSS of 1448 and 300 bytes of window left: size is 300, which
      // is held back while data is in flight and sent otherwise. With 300 pending and a wide
      // window, size equals min(pending, mss_) and goes out at once.
      const std::size_t size = std::min({pending, mss_, std::size_t(windowEnd - sndNxt_)});
      // Sender-side silly window avoidance (RFC 9293, 3.8.6.2.1).
      if (size < std::min(pending, mss_) && sndNxt_ > sndUna_) break;
      // After a timeout sndNxt_ lies below sndMax_, so these bytes count as a retransmission
      // though they take the path of new data.
      const std::size_t sent = sendData(sndNxt_, size, sndNxt_ < sndMax_);
      sndNxt_ += sent;
      sndMax_ = std::max(sndMax_, sndNxt_);
      if (retransmitAt_ == kNever) armRetransmit();
      continue;
    }
    // Reached with no data pending. The FIN goes alone if sendData() did not attach it to the last
    // segment, or if a timeout cleared finInFlight_.
    if (finQueued_ && !finInFlight_) {
      send(sendSeq(sendEnd_), kFlagFin | kFlagAck, {}, dataOptions());
      finSent_ = finInFlight_ = true;
      if (retransmitAt_ == kNever) armRetransmit();
    }
    break;
  }
  // The persist timer: data waits behind a zero window.
  if (sending && sndWnd_ == 0 && sendEnd_ > sndNxt_ && retransmitAt_ == kNever) armRetransmit();
  // send() clears ackOwed_ for each segment with the ACK flag, so a bare ACK goes out only if
  // nothing above carried it.
  if (ackOwed_) sendAck();
}

std::size_t Tcb::sendData(std::uint64_t pos, std::size_t size, bool retransmission) {
  const SegmentOptions options = dataOptions();
  // Options such as SACK blocks share the segment with the data, so the size can shrink here.
  // Callers must advance by the returned count, not by what they asked for.
  size = std::min(size, host_.maxSegmentBytes() - headerSize(options));
  std::span<const std::byte> payload = sendRing_.view(pos, size);
  // When the ring offers no direct view of the range, the bytes are gathered in scratch_, which
  // must stay untouched until send() returns.
  if (payload.empty()) {
    scratch_.resize(size);
    sendRing_.load(pos, scratch_);
    payload = scratch_;
  }
  std::uint8_t flags = kFlagAck;
  if (pos + size == sendEnd_) {
    flags |= kFlagPsh;
    if (finQueued_ && !finInFlight_) {
      flags |= kFlagFin;
      finSent_ = finInFlight_ = true;
    }
  }
  send(sendSeq(pos), flags, payload, options);
  if (retransmission) {
    // An ACK covering resent bytes can't tell which copy it answers, so a probe waiting on them is
    // dropped.
    if (rttProbe_ && rttProbe_->first > pos) rttProbe_.reset();  // Karn's rule
  } else if (!timestampsOk_ && !rttProbe_) {
    rttProbe_.emplace(pos + size, now_);
  }
  return size;
}

void Tcb::sendAck() { send(sendNext(), kFlagAck, {}, dataOptions()); }

void Tcb::sendChallengeAck() {
  if (host_.allowChallengeAck(now_)) sendAck();
}

void Tcb::sendReset() { send(sendNext(), kFlagRst | kFlagAck, {}, {}); }

// The sequence number of a segment without data: the highest ever sent, as
// after a timeout SND.NXT steps back below what the peer may already hold.
Seq Tcb::sendNext() const {
  // With sendEnd_ at 1000 and the FIN sent, the next number is that of position 1001. finSent_
  // survives a timeout, unlike finInFlight_, so this number doesn't step back.
  const bool pastFin = finSent_ && sndMax_ == sendEnd_;
  return sendSeq(sndMax_) + (pastFin ? 1 : 0);
}

void Tcb::send(Seq seq, std::uint8_t flags, std::span<const std::byte> payload, const SegmentOptions& options) {
  SegmentHeader h;
  h.srcPort = id_.local.port;
  h.dstPort = id_.remote.port;
  h.seq = seq;
  h.flags = flags;
  h.options = options;
  // Any segment with the ACK flag acknowledges all that has arrived, so it settles owed, held and
  // delayed ACKs together.
  if (flags & kFlagAck) {
    h.ack = receiveNext();
    h.window = windowField(flags & kFlagSyn);
    unackedSegments_ = 0;
    ackOwed_ = ackHeld_ = false;
    delayedAckAt_ = kNever;
  } else if (flags & kFlagSyn) {
    h.window = windowField(true);
  }
  std::array<std::byte, kMaxHeaderSize> header;
  const std::size_t size = buildHeader(header, h, id_.local.address, id_.remote.address, payload);
  host_.transmit(id_, std::span(header.data(), size), payload);
}

SegmentOptions Tcb::dataOptions() const {
  SegmentOptions o;
  if (timestampsOk_) o.timestamps = Timestamps{timestampNow(), tsRecent_};
  if (sackOk_ && rcv_.hasOutOfOrder()) {
    std::array<Range, kMaxSackBlocks> ranges;
    o.sackCount = rcv_.sackRanges(ranges);
    for (std::size_t i = 0; i < o.sackCount; ++i)
      o.sack[i] = {irs_ + 1 + Seq(ranges[i].start), irs_ + 1 + Seq(ranges[i].end)};
  }
  return o;
}

// The window field; the right edge it announces never moves left.
std::uint16_t Tcb::windowField(bool syn) {
  const std::uint64_t next = rcv_.next();
  // The field of a SYN is unscaled, so it is capped at the unscaled maximum whatever receiveScale_
  // says.
  if (syn) {
    const std::size_t field = std::min(rcv_.capacity(), kMaxUnscaledWindow);
    advertisedEnd_ = std::max(advertisedEnd_, next + field);
    return std::uint16_t(field);
  }
  const std::uint64_t end = std::max(advertisedEnd_, rcv_.windowEnd());
  // The shift drops low bits, and the edge is recorded from the rounded field, as the peer will
  // compute it. With a scale of 7, 1000 bytes of window become a field of 7, which announces 896.
  const std::size_t field = std::min(std::size_t((end - next) >> receiveScale_), kMaxUnscaledWindow);
  advertisedEnd_ = std::max(advertisedEnd_, next + (std::uint64_t(field) << receiveScale_));
  return std::uint16_t(field);
}

}  // namespace halvirvpn::netstack::tcp
