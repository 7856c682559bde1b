#include "netstack/tcp/connection.h"

#include <algorithm>
#include <array>
#include <utility>

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelayedAck = 40ms;
constexpr auto kReaderWakeDelay = 1ms;
constexpr auto kTimeWait = 60s;          // 2 MSL with an MSL of 30 s
constexpr auto kOrphanFinWait2 = 60s;    // a closed endpoint waits no longer for the peer's FIN
constexpr unsigned kMaxSynRetries = 6;
constexpr unsigned kMaxRetries = 15;
constexpr std::uint16_t kDefaultMss = 536;  // RFC 9293, 3.7.1
constexpr std::size_t kMinMss = 64;
constexpr std::size_t kMaxUnscaledWindow = 0xffff;
constexpr unsigned kSegmentsPerAck = 2;  // RFC 5681, 4.2

// How much data or room makes waking a blocked reader or writer worth it.
std::size_t wakeBytes(std::size_t buffer) { return std::min<std::size_t>(64 * 1024, buffer / 4); }

std::uint8_t scaleFor(std::size_t buffer) {
  std::uint8_t scale = 0;
  while (scale < kMaxWindowScale && (kMaxUnscaledWindow << scale) < buffer) ++scale;
  return scale;
}

}  // namespace

Connection::Connection(std::shared_ptr<ConnectionHost> host, const Params& params)
    : host_(std::move(host)),
      id_(params.id),
      sackWanted_(params.sack),
      handshakeLimit_(params.handshakeLimit),
      sendRing_(params.sendBuffer),
      congestion_(kDefaultMss),
      rcv_(params.receiveBuffer) {
  receiveScale_ = scaleFor(params.receiveBuffer);
}

Connection::~Connection() = default;

Connection::State Connection::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Connection::synchronized() const {
  return state_ != State::SynSent && state_ != State::SynReceived && state_ != State::Closed;
}

// --- opening ---------------------------------------------------------------

void Connection::openActive() {
  std::lock_guard lock(mu_);
  if (std::exchange(opened_, true)) return;  // aborted before it opened
  iss_ = host_->initialSequence(id_);
  state_ = State::SynSent;
  startHandshake();
}

void Connection::openPassive(const SegmentHeader& syn) {
  std::lock_guard lock(mu_);
  if (std::exchange(opened_, true)) return;  // aborted before it opened
  passive_ = true;
  iss_ = host_->initialSequence(id_);
  negotiate(syn);
  state_ = State::SynReceived;
  startHandshake();
}

void Connection::startHandshake() {
  sendSyn();
  armRetransmit();
  if (handshakeLimit_ > base::Clock::duration::zero()) lingerAt_ = base::Clock::now() + handshakeLimit_;
  rearmTimers();
}

void Connection::negotiate(const SegmentHeader& syn) {
  const SegmentOptions& o = syn.options;
  irs_ = syn.seq;
  sackOk_ = sackWanted_ && o.sackPermitted;
  timestampsOk_ = o.timestamps.has_value();
  if (timestampsOk_) tsRecent_ = o.timestamps->value;
  windowScaleOk_ = o.windowScale.has_value();
  sendScale_ = windowScaleOk_ ? *o.windowScale : 0;
  if (!windowScaleOk_) receiveScale_ = 0;
  const std::size_t ours = host_->maxSegmentBytes() - kMinHeaderSize;
  mss_ = std::min<std::size_t>(o.mss.value_or(kDefaultMss), ours);
  if (timestampsOk_) mss_ -= std::min(mss_, kTimestampOptionSize);
  mss_ = std::max(mss_, kMinMss);
  congestion_.setMss(mss_);
  recovery_.setSack(sackOk_);
}

void Connection::established(const SegmentHeader& h) {
  state_ = State::Established;
  handshakeDone_ = true;
  sndWnd_ = std::size_t(h.window) << (h.has(kFlagSyn) ? 0 : sendScale_);
  maxSndWnd_ = sndWnd_;
  sndWl1_ = h.seq;
  sndWl2_ = h.ack;
  retries_ = 0;
  retransmitAt_ = TimePoint::max();
  lingerAt_ = TimePoint::max();
  writable_.notify_all();
}

base::Status Connection::waitEstablished(const base::ContextPtr& ctx) {
  std::optional<base::Context::CallbackId> callback;
  if (ctx) {
    callback = ctx->onCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->writable_.notify_all();
      }
    });
  }
  Lock lock(mu_);
  while (state_ == State::SynSent || state_ == State::SynReceived) {
    if (ctx && ctx->done()) break;
    if (ctx && ctx->deadline())
      writable_.wait_until(lock, *ctx->deadline());
    else
      writable_.wait(lock);
  }
  if (state_ == State::SynSent || state_ == State::SynReceived)
    finish(base::Error(ctx->canceled() ? "operation was canceled" : std::string(base::kTimeoutMessage)));
  // A connection that completed its handshake is handed over even if it has
  // ended since: its reader still gets the bytes that arrived, then the error.
  base::Status result;
  if (state_ == State::Closed && !handshakeDone_)
    result = error_.value_or(base::Error(std::string(base::kClosedMessage)));
  lock.unlock();
  if (callback) ctx->removeCallback(*callback);
  return result;
}

void Connection::onSynSent(const Segment& s) {
  const SegmentHeader& h = s.header;
  const bool ackOk = h.has(kFlagAck) && h.ack == iss_ + 1;
  if (h.has(kFlagAck) && !ackOk) {
    if (!h.has(kFlagRst)) send(h.ack, kFlagRst, {}, {});
    return;
  }
  if (h.has(kFlagRst)) {
    if (ackOk) finish(base::Error(std::string(kRefusedMessage)));
    return;
  }
  if (!h.has(kFlagSyn)) return;
  negotiate(h);
  if (ackOk) {
    established(h);
    sendAck();
  } else {
    state_ = State::SynReceived;  // simultaneous open
    sendSyn();
  }
}

// --- inbound ---------------------------------------------------------------

// RFC 9293, 3.10.7.4: some part of the segment must fall inside the window.
bool Connection::acceptable(const Segment& s) const {
  const Seq next = receiveNext();
  const Seq window = Seq(std::max<std::uint64_t>(advertisedEnd_, rcv_.next()) - rcv_.next());
  const std::uint32_t length = s.length();
  const Seq seq = s.header.seq;
  auto inWindow = [&](Seq x) { return seqLe(next, x) && seqLt(x, next + window); };
  if (length == 0) return window == 0 ? seq == next : inWindow(seq);
  return window != 0 && (inWindow(seq) || inWindow(seq + length - 1));
}

bool Connection::onSegment(const Segment& s) {
  Lock lock(mu_);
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
      rearmTimers();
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
      finish(base::Error(std::string(kResetMessage)));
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
  rearmTimers();
  return true;
}

void Connection::onAck(const Segment& s, std::uint64_t ackPos) {
  const SegmentHeader& h = s.header;
  const auto now = base::Clock::now();
  retries_ = 0;  // the peer is alive
  const std::size_t window = std::size_t(h.window) << sendScale_;
  const bool duplicate = ackPos == sndUna_ && s.payload.empty() && !h.has(kFlagFin) && window == sndWnd_ &&
                         sndMax_ > sndUna_;
  if (sackOk_) {
    for (std::size_t i = 0; i < h.options.sackCount; ++i) {
      const SackBlock& b = h.options.sack[i];
      recovery_.addSack({sendPos(b.start), sendPos(b.end)}, sndUna_, sndMax_);
    }
  }

  const std::uint64_t dataAck = std::min(ackPos, sendEnd_);
  std::size_t acked = 0;
  if (dataAck > sndUna_) {
    acked = std::size_t(dataAck - sndUna_);
    sndUna_ = dataAck;
    sndNxt_ = std::max(sndNxt_, sndUna_);
    sendRing_.discardTo(sndUna_);
    if (timestampsOk_ && h.options.timestamps && h.options.timestamps->echo != 0) {
      rto_.sample(Millis(timestampNow() - h.options.timestamps->echo));
    } else if (rttProbe_ && sndUna_ >= rttProbe_->first) {
      rto_.sample(std::chrono::duration_cast<Millis>(now - rttProbe_->second));
      rttProbe_.reset();
    }
    // Wake a blocked writer once there is room worth a copy, not per ACK.
    const std::size_t room = sendRing_.limit() - std::size_t(sendEnd_ - sndUna_);
    if (room >= wakeBytes(sendRing_.limit()) || sndUna_ == sendEnd_) writable_.notify_all();
  }
  bool finJustAcked = false;
  if (finSent_ && !finAcked_ && ackPos == sendEnd_ + 1) {
    finAcked_ = finJustAcked = true;
    finInFlight_ = false;
  }
  if (seqLt(sndWl1_, h.seq) || (sndWl1_ == h.seq && seqLe(sndWl2_, h.ack))) {
    sndWnd_ = window;
    maxSndWnd_ = std::max(maxSndWnd_, window);
    sndWl1_ = h.seq;
    sndWl2_ = h.ack;
  }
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
  if (acked > 0 || finJustAcked) {
    if (sndUna_ < sndMax_ || finInFlight_)
      armRetransmit();
    else
      retransmitAt_ = TimePoint::max();
  }
  if (!finJustAcked) return;
  switch (state_) {
    case State::FinWait1:
      state_ = State::FinWait2;
      if (userClosed_) lingerAt_ = now + kOrphanFinWait2;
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

void Connection::onData(const Segment& s) {
  if (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2) return;
  if (userClosed_) {
    // Nobody will read this: tell the peer its data is lost (RFC 2525, 2.17).
    sendReset();
    finish(base::Error(std::string(base::kClosedMessage)));
    return;
  }
  // Positions are measured from RCV.NXT, never from the ISN, so a stream of
  // any length works; the bytes before RCV.NXT arrived already.
  const std::int64_t offset = std::int32_t(s.header.seq - dataNext());
  const std::size_t seen = std::size_t(std::clamp<std::int64_t>(-offset, 0, std::int64_t(s.payload.size())));
  const std::span<const std::byte> data = s.payload.subspan(seen);
  const bool hadHoles = rcv_.hasOutOfOrder();
  const bool advanced = !data.empty() && rcv_.insert(rcv_.next() + std::uint64_t(offset + std::int64_t(seen)), data);
  if (advanced) {
    // Let a run of segments collect before waking the reader: at a push, a
    // short segment, or enough bytes; the timer catches anything else.
    const bool wake = s.header.has(kFlagPsh) || s.payload.size() < mss_ || rcv_.readable() >= wakeBytes(rcv_.capacity());
    if (wake) {
      readable_.notify_all();
      readerWakeAt_ = TimePoint::max();
    } else if (readerWakeAt_ == TimePoint::max()) {
      readerWakeAt_ = base::Clock::now() + kReaderWakeDelay;
    }
  }
  ackReceived(!advanced || hadHoles || rcv_.hasOutOfOrder());
}

void Connection::onFin() {
  finReceived_ = true;
  ackOwed_ = true;
  readable_.notify_all();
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

void Connection::ackReceived(bool immediately) {
  if (immediately || ++unackedSegments_ >= kSegmentsPerAck) {
    ackOwed_ = true;
  } else if (delayedAckAt_ == TimePoint::max()) {
    delayedAckAt_ = base::Clock::now() + kDelayedAck;
  }
}

// --- outbound --------------------------------------------------------------

void Connection::output() {
  const bool sending = state_ == State::Established || state_ == State::CloseWait || state_ == State::FinWait1 ||
                       state_ == State::Closing || state_ == State::LastAck;
  while (sending) {
    if (recovery_.pipe(sndUna_, sndNxt_, mss_) >= congestion_.window()) break;
    if (auto hole = recovery_.nextRetransmission(sndUna_, sndNxt_, mss_)) {
      const std::size_t sent = sendData(hole->start, std::size_t(hole->end - hole->start), true);
      recovery_.retransmitted({hole->start, hole->start + sent});
      continue;
    }
    const std::size_t pending = std::size_t(sendEnd_ - sndNxt_);
    if (pending > 0) {
      const std::uint64_t windowEnd = sndUna_ + sndWnd_;
      if (sndNxt_ >= windowEnd) break;  // zero window: the probe timer takes over
      const std::size_t size = std::min({pending, mss_, std::size_t(windowEnd - sndNxt_)});
      // Sender-side silly window avoidance (RFC 9293, 3.8.6.2.1).
      if (size < std::min(pending, mss_) && sndNxt_ > sndUna_) break;
      const std::size_t sent = sendData(sndNxt_, size, sndNxt_ < sndMax_);
      sndNxt_ += sent;
      sndMax_ = std::max(sndMax_, sndNxt_);
      if (retransmitAt_ == TimePoint::max()) armRetransmit();
      continue;
    }
    if (finQueued_ && !finInFlight_) {
      send(sendSeq(sendEnd_), kFlagFin | kFlagAck, {}, dataOptions());
      finSent_ = finInFlight_ = true;
      if (retransmitAt_ == TimePoint::max()) armRetransmit();
    }
    break;
  }
  if (sending && sndWnd_ == 0 && sendEnd_ > sndNxt_ && retransmitAt_ == TimePoint::max()) armRetransmit();
  if (ackOwed_) sendAck();
}

std::size_t Connection::sendData(std::uint64_t pos, std::size_t size, bool retransmission) {
  const SegmentOptions options = dataOptions();
  size = std::min(size, host_->maxSegmentBytes() - headerSize(options));
  std::span<const std::byte> payload = sendRing_.view(pos, size);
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
    if (rttProbe_ && rttProbe_->first > pos) rttProbe_.reset();  // Karn's rule
  } else if (!timestampsOk_ && !rttProbe_) {
    rttProbe_.emplace(pos + size, base::Clock::now());
  }
  return size;
}

void Connection::sendSyn() {
  SegmentOptions o;
  o.mss = std::uint16_t(std::min<std::size_t>(host_->maxSegmentBytes() - kMinHeaderSize, 0xffff));
  if (state_ == State::SynSent) {
    o.windowScale = receiveScale_;
    o.sackPermitted = sackWanted_;
    o.timestamps = Timestamps{timestampNow(), 0};
    send(iss_, kFlagSyn, {}, o);
    return;
  }
  if (windowScaleOk_) o.windowScale = receiveScale_;
  o.sackPermitted = sackOk_;
  if (timestampsOk_) o.timestamps = Timestamps{timestampNow(), tsRecent_};
  send(iss_, kFlagSyn | kFlagAck, {}, o);
}

void Connection::sendAck() {
  send(sendNext(), kFlagAck, {}, dataOptions());
}

void Connection::sendChallengeAck() {
  if (host_->allowChallengeAck()) sendAck();
}

void Connection::sendReset() { send(sendNext(), kFlagRst | kFlagAck, {}, {}); }

// The sequence number of a segment without data: the highest ever sent, as
// after a timeout SND.NXT steps back below what the peer may already hold.
Seq Connection::sendNext() const {
  const bool pastFin = finSent_ && sndMax_ == sendEnd_;
  return sendSeq(sndMax_) + (pastFin ? 1 : 0);
}

void Connection::send(Seq seq, std::uint8_t flags, std::span<const std::byte> payload,
                      const SegmentOptions& options) {
  SegmentHeader h;
  h.srcPort = id_.local.port;
  h.dstPort = id_.remote.port;
  h.seq = seq;
  h.flags = flags;
  h.options = options;
  if (flags & kFlagAck) {
    h.ack = receiveNext();
    h.window = windowField(flags & kFlagSyn);
    unackedSegments_ = 0;
    ackOwed_ = false;
    delayedAckAt_ = TimePoint::max();
  } else if (flags & kFlagSyn) {
    h.window = windowField(true);
  }
  std::array<std::byte, kMaxHeaderSize> header;
  const std::size_t size = buildHeader(header, h, id_.local.address, id_.remote.address, payload);
  host_->transmit(id_, std::span(header.data(), size), payload);
}

SegmentOptions Connection::dataOptions() const {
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
std::uint16_t Connection::windowField(bool syn) {
  const std::uint64_t next = rcv_.next();
  if (syn) {
    const std::size_t field = std::min(rcv_.capacity(), kMaxUnscaledWindow);
    advertisedEnd_ = std::max(advertisedEnd_, next + field);
    return std::uint16_t(field);
  }
  const std::uint64_t end = std::max(advertisedEnd_, rcv_.windowEnd());
  const std::size_t field = std::min(std::size_t((end - next) >> receiveScale_), kMaxUnscaledWindow);
  advertisedEnd_ = std::max(advertisedEnd_, next + (std::uint64_t(field) << receiveScale_));
  return std::uint16_t(field);
}

void Connection::maybeWindowUpdate() {
  if (!synchronized() || finReceived_) return;
  const std::uint64_t offered = advertisedEnd_ - std::min(advertisedEnd_, rcv_.next());
  const std::uint64_t gain = rcv_.windowEnd() - std::min(rcv_.windowEnd(), advertisedEnd_);
  if (offered < rcv_.capacity() / 2 && gain >= std::min<std::uint64_t>(rcv_.capacity() / 2, 2 * mss_)) sendAck();
}

// --- timers ----------------------------------------------------------------

void Connection::onTimer() {
  Lock lock(mu_);
  const auto now = base::Clock::now();
  wakeAt_ = TimePoint::max();
  if (state_ == State::Closed) return;
  if (lingerAt_ <= now) {
    finish(state_ == State::TimeWait ? std::nullopt : std::optional(base::Error(std::string(kTimedOutMessage))));
    return;
  }
  if (readerWakeAt_ <= now) {
    readerWakeAt_ = TimePoint::max();
    readable_.notify_all();
  }
  if (delayedAckAt_ <= now) {
    delayedAckAt_ = TimePoint::max();
    if (ackOwed_ || unackedSegments_ > 0) sendAck();
  }
  if (retransmitAt_ <= now) {
    retransmitAt_ = TimePoint::max();
    onRetransmitTimeout();
  }
  if (state_ != State::Closed) rearmTimers();
}

void Connection::onRetransmitTimeout() {
  const bool handshake = state_ == State::SynSent || state_ == State::SynReceived;
  if (++retries_ > (handshake ? kMaxSynRetries : kMaxRetries)) {
    if (!handshake) sendReset();
    finish(base::Error(std::string(kTimedOutMessage)));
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

void Connection::armRetransmit() { retransmitAt_ = base::Clock::now() + rto_.rto(); }

void Connection::rearmTimers() {
  const TimePoint next = std::min({retransmitAt_, delayedAckAt_, lingerAt_, readerWakeAt_});
  if (next < wakeAt_) {
    wakeAt_ = next;
    host_->schedule(weak_from_this(), next);
  }
}

std::uint32_t Connection::timestampNow() const {
  return std::uint32_t(std::chrono::duration_cast<Millis>(base::Clock::now().time_since_epoch()).count());
}

// --- ending ----------------------------------------------------------------

void Connection::enterTimeWait() {
  state_ = State::TimeWait;
  retransmitAt_ = TimePoint::max();
  lingerAt_ = base::Clock::now() + kTimeWait;
  sendRing_.release();
  readable_.notify_all();
  writable_.notify_all();
}

void Connection::finish(std::optional<base::Error> why) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (why && !error_) error_ = std::move(why);
  retransmitAt_ = delayedAckAt_ = lingerAt_ = readerWakeAt_ = TimePoint::max();
  sendRing_.release();
  if (userClosed_) rcv_.release();
  readable_.notify_all();
  writable_.notify_all();
  host_->detach(id_, this);
}

void Connection::abort(const base::Error& why, bool reset) {
  std::lock_guard lock(mu_);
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

// --- the stream side ---------------------------------------------------------

base::Result<std::size_t> Connection::read(std::span<std::byte> buffer) {
  Lock lock(mu_);
  for (;;) {
    if (userClosed_) return base::Error(std::string(base::kClosedMessage));
    if (rcv_.readable() > 0 || buffer.empty()) {
      const std::size_t n = rcv_.read(buffer);
      maybeWindowUpdate();
      return n;
    }
    if (finReceived_) return std::size_t(0);
    if (state_ == State::Closed) return error_.value_or(base::Error(std::string(base::kClosedMessage)));
    if (readDeadline_ && base::Clock::now() >= *readDeadline_) return base::Error(std::string(base::kTimeoutMessage));
    if (readDeadline_)
      readable_.wait_until(lock, *readDeadline_);
    else
      readable_.wait(lock);
  }
}

base::Status Connection::write(std::span<const std::byte> data) {
  Lock lock(mu_);
  while (!data.empty()) {
    if (userClosed_ || finQueued_) return base::Error(std::string(base::kClosedMessage));
    if (state_ == State::Closed || state_ == State::TimeWait)
      return error_.value_or(base::Error(std::string(base::kClosedMessage)));
    if (writeDeadline_ && base::Clock::now() >= *writeDeadline_) return base::Error(std::string(base::kTimeoutMessage));
    const std::size_t room = sendRing_.limit() - std::size_t(sendEnd_ - sndUna_);
    if (room == 0) {
      if (writeDeadline_)
        writable_.wait_until(lock, *writeDeadline_);
      else
        writable_.wait(lock);
      continue;
    }
    const std::size_t n = std::min(room, data.size());
    if (!sendRing_.reserve(sendEnd_ + n)) return base::Error(std::string(base::kClosedMessage));
    sendRing_.store(sendEnd_, data.first(n));
    sendEnd_ += n;
    data = data.subspan(n);
    output();
    rearmTimers();
  }
  return base::Status::success();
}

base::Status Connection::closeWrite() {
  std::lock_guard lock(mu_);
  if (userClosed_) return base::Error(std::string(base::kClosedMessage));
  if (finQueued_) return base::Status::success();
  if (state_ != State::Established && state_ != State::CloseWait)
    return error_.value_or(base::Error(std::string(base::kClosedMessage)));
  queueFin();
  output();
  rearmTimers();
  return base::Status::success();
}

void Connection::queueFin() {
  finQueued_ = true;
  if (state_ == State::Established) state_ = State::FinWait1;
  if (state_ == State::CloseWait) state_ = State::LastAck;
}

void Connection::close() {
  std::lock_guard lock(mu_);
  if (userClosed_) return;
  userClosed_ = true;
  readable_.notify_all();
  writable_.notify_all();
  switch (state_) {
    case State::Closed:
    case State::TimeWait:
      rcv_.release();
      return;
    case State::SynSent:
    case State::SynReceived:
      finish(base::Error(std::string(base::kClosedMessage)));
      return;
    default:
      break;
  }
  if (rcv_.readable() > 0) {
    sendReset();  // unread data is lost: say so rather than close cleanly
    finish(base::Error(std::string(base::kClosedMessage)));
    return;
  }
  rcv_.release();
  if (!finQueued_) queueFin();
  if (state_ == State::FinWait2) lingerAt_ = base::Clock::now() + kOrphanFinWait2;
  output();
  rearmTimers();
}

void Connection::setReadDeadline(base::Deadline deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  readable_.notify_all();
}

void Connection::setWriteDeadline(base::Deadline deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  writable_.notify_all();
}

}  // namespace halvirvpn::netstack::tcp
