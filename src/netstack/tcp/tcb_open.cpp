// Opening: the SYN exchange, what it negotiates, and the handshake's end.
#include <algorithm>

#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp {
namespace {

constexpr std::uint16_t kDefaultMss = 536;  // RFC 9293, 3.7.1
constexpr std::size_t kMinMss = 64;

// Picks the smallest shift that lets a 16-bit window field cover the buffer, capped at
// kMaxWindowScale. With an unscaled maximum of 65535 and a 1 MiB buffer, a shift of 4 reaches
// 1048560, just short, so the result is 5.
std::uint8_t scaleFor(std::size_t buffer) {
  std::uint8_t scale = 0;
  while (scale < kMaxWindowScale && (kMaxUnscaledWindow << scale) < buffer) ++scale;
  return scale;
}

}  // namespace

Tcb::Tcb(TcbHost& host, const Params& params)
    : host_(host),
      id_(params.id),
      sackWanted_(params.sack),
      handshakeLimit_(params.handshakeLimit),
      receiveScale_(scaleFor(params.receiveBuffer)),
      sendBufferMax_(params.sendBuffer),
      sendRing_(std::min(kInitialSendBuffer, params.sendBuffer)),
      congestion_(kDefaultMss),
      rcv_(kInitialReceiveBuffer, params.receiveBuffer) {}

bool Tcb::synchronized() const { return !handshaking() && state_ != State::Closed; }

void Tcb::openActive(TimePoint now) {
  now_ = now;
  if (std::exchange(opened_, true)) return;  // aborted before it opened
  iss_ = host_.initialSequence(id_);
  state_ = State::SynSent;
  startHandshake();
}

void Tcb::openPassive(const SegmentHeader& syn, TimePoint now) {
  now_ = now;
  if (std::exchange(opened_, true)) return;  // aborted before it opened
  iss_ = host_.initialSequence(id_);
  // The order matters: sendSyn() tells a SYN from a SYN-ACK by state_, and its SYN-ACK repeats
  // what negotiate() accepted.
  negotiate(syn);
  state_ = State::SynReceived;
  startHandshake();
}

void Tcb::startHandshake() {
  synSentAt_ = now_;
  sendSyn();
  armRetransmit();
  // A zero limit leaves the handshake bounded by its retries alone. Otherwise onTimer() ends it
  // when lingerAt_ passes, unless established() has cleared that first.
  if (handshakeLimit_ > base::Clock::duration::zero()) lingerAt_ = now_ + handshakeLimit_;
}

void Tcb::negotiate(const SegmentHeader& syn) {
  const SegmentOptions& o = syn.options;
  irs_ = syn.seq;
  sackOk_ = sackWanted_ && o.sackPermitted;
  timestampsOk_ = o.timestamps.has_value();
  if (timestampsOk_) tsRecent_ = o.timestamps->value;
  windowScaleOk_ = o.windowScale.has_value();
  sendScale_ = windowScaleOk_ ? *o.windowScale : 0;
  // Scaling works in both directions or in neither, so a peer that offered none must also get
  // unscaled windows from us.
  if (!windowScaleOk_) receiveScale_ = 0;
  const std::size_t ours = host_.maxSegmentBytes() - kMinHeaderSize;
  mss_ = std::min<std::size_t>(o.mss.value_or(kDefaultMss), ours);
  // The inner min keeps this unsigned subtraction from wrapping when the peer names a tiny MSS;
  // the floor below then lifts the result to kMinMss.
  if (timestampsOk_) mss_ -= std::min(mss_, kTimestampOptionSize);
  mss_ = std::max(mss_, kMinMss);
  congestion_.setMss(mss_);
  recovery_.setSack(sackOk_);
}

void Tcb::established(const SegmentHeader& h) {
  if (retries_ == 0) tuning_.sampleRtt(now_ - synSentAt_);  // Karn: not after a retransmitted SYN
  tuning_.start(now_);
  state_ = State::Established;
  handshakeDone_ = true;
  // The window in a SYN or SYN-ACK is unscaled by the standard. A passive open gets here with a
  // plain ACK, whose window is scaled.
  sndWnd_ = std::size_t(h.window) << (h.has(kFlagSyn) ? 0 : sendScale_);
  maxSndWnd_ = sndWnd_;
  sndWl1_ = h.seq;
  sndWl2_ = h.ack;
  retries_ = 0;
  retransmitAt_ = kNever;
  lingerAt_ = kNever;
  events_ |= kWritable;
}

void Tcb::onSynSent(const Segment& s) {
  const SegmentHeader& h = s.header;
  const bool ackOk = h.has(kFlagAck) && h.ack == iss_ + 1;
  if (h.has(kFlagAck) && !ackOk) {
    // The reset takes its sequence number from the bad ACK, and state_ stays SynSent, so our own
    // SYN can still be answered.
    if (!h.has(kFlagRst)) send(h.ack, kFlagRst, {}, {});
    return;
  }
  if (h.has(kFlagRst)) {
    // A reset counts here if it acknowledges our SYN; one that doesn't is ignored.
    if (ackOk) finish(base::refusedError());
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

void Tcb::sendSyn() {
  SegmentOptions o;
  o.mss = std::uint16_t(std::min<std::size_t>(host_.maxSegmentBytes() - kMinHeaderSize, 0xffff));
  if (state_ == State::SynSent) {
    o.windowScale = receiveScale_;
    o.sackPermitted = sackWanted_;
    o.timestamps = Timestamps{timestampNow(), 0};
    send(iss_, kFlagSyn, {}, o);
    return;
  }
  // A SYN-ACK may carry only options the peer's SYN offered, unlike the first SYN above, which
  // offers what we want.
  if (windowScaleOk_) o.windowScale = receiveScale_;
  o.sackPermitted = sackOk_;
  if (timestampsOk_) o.timestamps = Timestamps{timestampNow(), tsRecent_};
  send(iss_, kFlagSyn | kFlagAck, {}, o);
}

}  // namespace halvirvpn::netstack::tcp
