// Receiving: the checks every inbound segment passes (RFC 9293, 3.10.7.4,
// PAWS and RFC 5961), the data and FIN it carries, and the reader's side.
#include <algorithm>

#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kReaderWakeDelay = 1ms;
constexpr unsigned kSegmentsPerAck = 2;  // RFC 5681, 4.2
// A batch's held ACK covers at most this many segments (about what a
// receiver that coalesces 64 KiB at a time acknowledges at once); a longer
// batch gets one every this many.
constexpr unsigned kMostSegmentsPerHeldAck = 32;

}  // namespace

// RFC 9293, 3.10.7.4: some part of the segment must fall inside the window.
bool Tcb::acceptable(const Segment& s) const {
  const Seq next = receiveNext();
  const Seq window = Seq(std::max<std::uint64_t>(advertisedEnd_, rcv_.next()) - rcv_.next());
  const std::uint32_t length = s.length();
  const Seq seq = s.header.seq;
  auto inWindow = [&](Seq x) { return seqLe(next, x) && seqLt(x, next + window); };
  if (length == 0) return window == 0 ? seq == next : inWindow(seq);
  return window != 0 && (inWindow(seq) || inWindow(seq + length - 1));
}

bool Tcb::onSegment(const Segment& s, TimePoint now, bool batched) {
  now_ = now;
  batched_ = batched;
  const SegmentHeader& h = s.header;
  switch (state_) {
    case State::Closed:
      // Registered but not yet opened: the flow is ours, so the segment is
      // dropped (the peer retransmits). Giving the flow up here would leave
      // the open that follows outside the endpoint table, where closing the
      // stack could never end its handshake.
      return !opened_;
    case State::SynSent:
      onSynSent(s);
      return true;
    case State::SynReceived:
      if (h.has(kFlagSyn) && !h.has(kFlagAck) && h.seq == irs_) {
        sendSyn();  // our SYN-ACK was lost
        return true;
      }
      break;
    case State::TimeWait:
      // RFC 1122, 4.2.2.13: a new SYN beyond the old stream may reopen the flow.
      if (h.has(kFlagSyn) && !h.has(kFlagAck) && !h.has(kFlagRst) && seqGt(h.seq, receiveNext())) {
        finish(std::nullopt);
        return false;
      }
      // RFC 9293, 3.10.7.4: the peer's FIN once more means our last ACK was
      // lost; it is acknowledged again and the flow held for another 2 MSL.
      if (h.has(kFlagFin) && !h.has(kFlagSyn) && !h.has(kFlagRst) && h.seq + s.length() == receiveNext()) {
        lingerAt_ = now_ + kTimeWait;
        sendAck();
        return true;
      }
      break;
    default:
      break;
  }

  bool ackOnly = false;
  if (!acceptable(s)) {
    if (h.has(kFlagRst)) return true;
    if (h.seq == receiveNext() && h.has(kFlagAck) && !h.has(kFlagSyn)) {
      ackOnly = true;  // zero window: keep taking the ACK fields
    } else {
      sendAck();
      return true;
    }
  }
  // PAWS (RFC 7323, 5): a timestamp older than the last one taken marks an
  // old duplicate from an earlier wrap of the sequence space.
  if (timestampsOk_ && !h.has(kFlagRst) && h.options.timestamps && seqLt(h.options.timestamps->value, tsRecent_)) {
    sendAck();
    return true;
  }
  if (h.has(kFlagRst)) {
    // RFC 5961, 3.2: only an exact match resets; others get a challenge ACK.
    if (h.seq == receiveNext())
      finish(base::resetError());
    else
      sendChallengeAck();
    return true;
  }
  if (h.has(kFlagSyn)) {  // RFC 5961, 4.2
    sendChallengeAck();
    return true;
  }
  if (!h.has(kFlagAck)) return true;
  if (state_ == State::SynReceived) {
    if (h.ack != iss_ + 1) {
      send(h.ack, kFlagRst, {}, {});
      return true;
    }
    established(h);
  }

  // RFC 5961, 5.2: the ACK must lie in [SND.UNA - MAX.SND.WND, SND.NXT].
  const std::uint64_t ackPos = sendPos(h.ack);
  const std::uint64_t ackLimit = sndMax_ + (finSent_ ? 1 : 0);
  if (ackPos > ackLimit || ackPos + maxSndWnd_ < sndUna_) {
    sendChallengeAck();
    return true;
  }
  const bool old = seqLe(h.seq, receiveNext());
  onAck(s, ackPos);
  if (state_ == State::Closed) return true;
  if (timestampsOk_ && h.options.timestamps && old && seqGe(h.options.timestamps->value, tsRecent_))
    tsRecent_ = h.options.timestamps->value;

  if (ackOnly) {
    ackOwed_ = true;
  } else {
    if (!s.payload.empty()) onData(s);
    if (state_ == State::Closed) return true;
    if (h.has(kFlagFin)) {
      const bool inOrder = h.seq + Seq(s.payload.size()) == dataNext();
      if (finReceived_ || !inOrder)
        ackOwed_ = true;
      else
        onFin();
    }
  }
  output();
  return true;
}

void Tcb::onData(const Segment& s) {
  if (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2) return;
  if (userClosed_) {
    // Nobody will read this: tell the peer its data is lost (RFC 2525, 2.17).
    sendReset();
    finish(base::closedError());
    return;
  }
  const auto& ts = s.header.options.timestamps;
  if (timestampsOk_ && ts && ts->echo != 0)  // RFC 7323, 4.3: the receiver's view of the round trip
    tuning_.sampleRtt(Millis(std::int32_t(timestampNow() - ts->echo)));
  // Positions are measured from RCV.NXT, never from the ISN, so a stream of
  // any length works; the bytes before RCV.NXT arrived already.
  const std::int64_t offset = std::int32_t(s.header.seq - dataNext());
  const std::size_t seen = std::size_t(std::clamp<std::int64_t>(-offset, 0, std::int64_t(s.payload.size())));
  const std::span<const std::byte> data = s.payload.subspan(seen);
  const bool hadHoles = rcv_.hasOutOfOrder();
  if (!data.empty()) dataMoved();
  const bool advanced = !data.empty() && rcv_.insert(rcv_.next() + std::uint64_t(offset + std::int64_t(seen)), data);
  if (advanced) {
    // Let a run of segments collect before waking the reader: at a push, a
    // short segment, or enough bytes; the timer catches anything else.
    const bool wake = s.header.has(kFlagPsh) || s.payload.size() < mss_ || rcv_.readable() >= wakeBytes(rcv_.capacity());
    if (wake) {
      events_ |= kReadable;
      readerWakeAt_ = kNever;
    } else if (readerWakeAt_ == kNever) {
      readerWakeAt_ = now_ + kReaderWakeDelay;
    }
  }
  ackReceived(!advanced || hadHoles || rcv_.hasOutOfOrder());
}

void Tcb::sendHeldAck(TimePoint now) {
  now_ = now;
  if (std::exchange(ackHeld_, false) && state_ != State::Closed) sendAck();
}

void Tcb::onFin() {
  finReceived_ = true;
  ackOwed_ = true;
  events_ |= kReadable;
  switch (state_) {
    case State::Established:
      state_ = State::CloseWait;
      break;
    case State::FinWait1:
      state_ = State::Closing;
      break;
    case State::FinWait2:
      enterTimeWait();
      break;
    default:
      break;
  }
}

void Tcb::ackReceived(bool immediately) {
  if (immediately) {
    ackOwed_ = true;
  } else if (++unackedSegments_ >= kSegmentsPerAck) {
    // The batch is processed at once: its end comes a moment later, and the
    // delayed-ACK timer armed by its first segment still stands behind it.
    (batched_ && unackedSegments_ < kMostSegmentsPerHeldAck ? ackHeld_ : ackOwed_) = true;
  } else if (delayedAckAt_ == kNever) {
    delayedAckAt_ = now_ + kDelayedAck;
  }
}

void Tcb::growReceiveBuffer(std::size_t wanted) {
  const std::size_t current = rcv_.capacity();
  const std::size_t target = std::min(wanted, rcv_.maximum());
  if (target <= current) return;
  const std::size_t granted = host_.reserveReceiveGrowth(target - current);
  receiveGrowth_ += granted;
  rcv_.growTo(current + granted);
}

std::optional<base::Result<std::size_t>> Tcb::read(std::span<std::byte> buffer, TimePoint now) {
  now_ = now;
  if (userClosed_) return base::closedError();
  if (rcv_.readable() > 0 || buffer.empty()) {
    const std::size_t n = rcv_.read(buffer);
    if (n > 0) dataMoved();
    if (auto wanted = tuning_.onRead(n, now_, receiveRtt())) growReceiveBuffer(*wanted);
    maybeWindowUpdate();
    return n;
  }
  if (finReceived_) return std::size_t(0);
  if (state_ == State::Closed) return error_.value_or(base::closedError());
  return std::nullopt;
}

// The receiver's own estimate, else the sender's, else a guess that errs
// long: a round trip taken too short would keep the window from growing.
base::Clock::duration Tcb::receiveRtt() const {
  if (tuning_.rtt()) return *tuning_.rtt();
  return std::max(rto_.srtt().value_or(kInitialRto), Millis(kMinReceiveRtt));
}

void Tcb::maybeWindowUpdate() {
  if (!synchronized() || finReceived_) return;
  const std::uint64_t offered = advertisedEnd_ - std::min(advertisedEnd_, rcv_.next());
  const std::uint64_t gain = rcv_.windowEnd() - std::min(rcv_.windowEnd(), advertisedEnd_);
  if (offered < rcv_.capacity() / 2 && gain >= std::min<std::uint64_t>(rcv_.capacity() / 2, 2 * mss_)) sendAck();
}

}  // namespace halvirvpn::netstack::tcp
