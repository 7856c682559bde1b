// The transmission control block: one connection's protocol state machine
// (RFC 9293) with window scaling, timestamps and SACK (RFC 7323, 2018), loss
// recovery (RFC 6675), RTO (RFC 6298), NewReno, delayed ACKs, zero-window
// probes and the RFC 5961 checks. It never waits and never reads a clock:
// every input (a segment, a user call, a timer) comes with the time it
// happens at; it answers with segments through its host, readiness events,
// and the time its next timer is due. Not thread-safe: the owner serializes
// the calls (connection.h).
//
// The work is split by concern: tcb_open.cpp (handshakes), tcb_receive.cpp
// (inbound checks, data, FIN, reading), tcb_send.cpp (writing, output, ACK
// processing, SACK recovery), tcb_timers.cpp (retransmission, persist,
// delayed ACK, TIME-WAIT, freeing idle buffers), tcb_close.cpp (shutdown,
// close, abort).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/tcp/byte_ring.h"
#include "netstack/tcp/congestion.h"
#include "netstack/tcp/receive_buffer.h"
#include "netstack/tcp/receive_tuning.h"
#include "netstack/tcp/retransmit.h"
#include "netstack/tcp/sack_recovery.h"
#include "netstack/tcp/segment.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack::tcp {

using TimePoint = base::Clock::time_point;
inline constexpr TimePoint kNever = TimePoint::max();

inline constexpr std::chrono::milliseconds kDelayedAck{40};
inline constexpr std::chrono::seconds kTimeWait{60};        // 2 MSL with an MSL of 30 s
inline constexpr std::chrono::seconds kOrphanFinWait2{60};  // a closed endpoint waits no longer for the peer's FIN
inline constexpr unsigned kMaxSynRetries = 6;
inline constexpr unsigned kMaxRetries = 15;
inline constexpr std::size_t kMaxUnscaledWindow = 0xffff;
// The writer may always queue this much, however little the peer takes.
inline constexpr std::size_t kInitialSendBuffer = 64 * 1024;
// Buffers that are empty once no data has moved for this long give their
// storage back, so an idle connection costs its control block only; a
// busy one keeps its storage rather than freeing it between segments.
inline constexpr std::chrono::seconds kIdleStorageRelease{1};

// How much data or room makes waking a blocked reader or writer worth it.
inline std::size_t wakeBytes(std::size_t buffer) { return std::min<std::size_t>(64 * 1024, buffer / 4); }

// What the state machine needs from the protocol instance; nothing here blocks.
class TcbHost {
 public:
  virtual ~TcbHost() = default;
  // Sends one segment of `id` (header checksummed).
  virtual void transmit(const FlowId& id, std::span<const std::byte> header, std::span<const std::byte> payload) = 0;
  // Largest TCP segment, header included, that fits the link.
  virtual std::size_t maxSegmentBytes() const = 0;
  // RFC 5961 asks to rate-limit challenge ACKs across the instance.
  virtual bool allowChallengeAck(TimePoint now) = 0;
  virtual Seq initialSequence(const FlowId& id) = 0;
  // Receive buffers grow past their initial size from a budget the instance
  // shares among its connections, so that many readers that kept up and then
  // stalled hold a bounded amount of memory: grants at most `wanted` bytes
  // of growth; what was granted comes back with releaseReceiveGrowth. By
  // default there is no budget.
  virtual std::size_t reserveReceiveGrowth(std::size_t wanted) { return wanted; }
  virtual void releaseReceiveGrowth(std::size_t /*granted*/) {}
};

class Tcb {
 public:
  enum class State { SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed };

  // Readiness since the last takeEvents(), for whoever waits on the connection.
  enum Event : std::uint8_t {
    kReadable = 1,  // data, end of stream or an error for the reader
    kWritable = 2,  // room in the send buffer, or the handshake has ended
    kEnded = 4,     // the connection is done with its flow
  };

  // The buffers start small and grow with what the connection carries, up
  // to these maximums: the receive buffer while the reader keeps up
  // (receive_tuning.h), the send buffer to twice what can be in flight.
  struct Params {
    FlowId id;
    std::size_t receiveBuffer = 0;
    std::size_t sendBuffer = 0;
    bool sack = true;
    // A handshake not done this long after the open gives up; zero leaves it
    // to the SYN retry schedule.
    base::Clock::duration handshakeLimit{};
  };

  Tcb(TcbHost& host, const Params& params);
  ~Tcb() { host_.releaseReceiveGrowth(receiveGrowth_); }
  Tcb(const Tcb&) = delete;
  Tcb& operator=(const Tcb&) = delete;

  const FlowId& id() const { return id_; }
  State state() const { return state_; }
  bool handshaking() const { return state_ == State::SynSent || state_ == State::SynReceived; }
  bool handshakeDone() const { return handshakeDone_; }
  const std::optional<base::Error>& error() const { return error_; }
  // Everything pending is due at this time; kNever when nothing is.
  TimePoint nextTimer() const;
  std::uint8_t takeEvents() { return std::exchange(events_, 0); }
  // Bytes of buffer storage held now, for tests and measurements.
  std::size_t storageBytes() const { return sendRing_.storageBytes() + rcv_.storageBytes() + scratch_.capacity(); }

  // tcb_open.cpp: the active open sends the SYN, the passive one answers
  // `syn` with the SYN-ACK.
  void openActive(TimePoint now);
  void openPassive(const SegmentHeader& syn, TimePoint now);

  // tcb_receive.cpp. False when the connection is done with the flow and the
  // segment should be treated as matching no endpoint. `batched`: the
  // segment is one of a batch that arrived together (inbound_batch.h); the
  // ACK owed for every second segment is then held for sendHeldAck() at the
  // batch's end, one cumulative ACK for all of it (or for each 32 segments
  // of a longer batch). ACKs due at once (data
  // out of order or filling a hole, a FIN, a segment outside the window)
  // are never held.
  bool onSegment(const Segment& segment, TimePoint now, bool batched = false);
  bool ackHeld() const { return ackHeld_; }
  void sendHeldAck(TimePoint now);
  // Takes received bytes; nullopt while there is nothing to return yet.
  std::optional<base::Result<std::size_t>> read(std::span<std::byte> buffer, TimePoint now);

  // tcb_send.cpp. Why nothing more can be written, if so.
  std::optional<base::Error> writeError() const;
  // What write() takes now; data queued before the limit shrank stays.
  std::size_t sendRoom() const {
    const std::size_t queued = std::size_t(sendEnd_ - sndUna_);
    const std::size_t limit = sendLimit();
    return limit > queued ? limit - queued : 0;
  }
  // Queues what fits of `data` and sends what the windows allow.
  base::Result<std::size_t> write(std::span<const std::byte> data, TimePoint now);

  // tcb_timers.cpp: every timer due at `now` fires.
  void onTimer(TimePoint now);

  // tcb_close.cpp.
  base::Status shutdownWrite(TimePoint now);
  // The user lets go: a FIN, or a reset when unread data would be lost.
  void close(TimePoint now);
  // Ends the connection at once with `why`; sends RST when synchronized.
  void abort(const base::Error& why, bool sendReset, TimePoint now);

 private:
  bool synchronized() const;
  Seq sendSeq(std::uint64_t pos) const { return iss_ + 1 + Seq(pos); }
  Seq sendNext() const;
  // The sequence number of the next data byte expected; receiveNext() adds
  // the peer's FIN once it has been taken.
  Seq dataNext() const { return irs_ + 1 + Seq(rcv_.next()); }
  Seq receiveNext() const { return dataNext() + (finReceived_ ? 1 : 0); }
  // The position of an acknowledgment or SACK edge in our sending stream.
  std::uint64_t sendPos(Seq seq) const { return positionOf(seq, sendSeq(sndUna_), sndUna_); }

  // tcb_open.cpp
  void startHandshake();
  void negotiate(const SegmentHeader& syn);
  void established(const SegmentHeader& h);
  void onSynSent(const Segment& s);
  void sendSyn();

  // tcb_receive.cpp
  bool acceptable(const Segment& s) const;
  void onData(const Segment& s);
  void onFin();
  void ackReceived(bool immediately);
  base::Clock::duration receiveRtt() const;
  // Grows the receive buffer towards `wanted`, as far as the host's budget allows.
  void growReceiveBuffer(std::size_t wanted);
  void maybeWindowUpdate();

  // tcb_send.cpp
  std::size_t sendLimit() const;
  void onAck(const Segment& s, std::uint64_t ackPos);
  // Sends what the windows allow, then any ACK still owed.
  void output();
  std::size_t sendData(std::uint64_t pos, std::size_t size, bool retransmission);
  void sendAck();
  void sendChallengeAck();
  void sendReset();
  void send(Seq seq, std::uint8_t flags, std::span<const std::byte> payload, const SegmentOptions& options);
  SegmentOptions dataOptions() const;
  std::uint16_t windowField(bool syn);

  // tcb_timers.cpp
  void onRetransmitTimeout();
  // Data was written, read, received or acknowledged: the buffers are busy.
  void dataMoved();
  void releaseIdleStorage();
  void armRetransmit();
  std::uint32_t timestampNow() const;

  // tcb_close.cpp
  void queueFin();
  void enterTimeWait();
  void finish(std::optional<base::Error> why);

  TcbHost& host_;
  const FlowId id_;
  const bool sackWanted_;
  const base::Clock::duration handshakeLimit_;
  TimePoint now_{};  // the time of the input being handled
  std::uint8_t events_ = 0;

  State state_ = State::Closed;
  std::optional<base::Error> error_;
  bool opened_ = false;  // openActive/openPassive ran, or abort() ruled them out
  bool handshakeDone_ = false;  // reached Established at least once
  bool userClosed_ = false;

  // Negotiated on the handshake.
  bool sackOk_ = false;
  bool timestampsOk_ = false;
  bool windowScaleOk_ = false;
  std::uint8_t sendScale_ = 0;
  std::uint8_t receiveScale_ = 0;
  std::size_t mss_ = 0;  // payload bytes per full segment

  // Sending: positions count data bytes from just after our SYN.
  Seq iss_ = 0;
  TimePoint synSentAt_{};  // the first SYN, or SYN-ACK, of the handshake
  const std::size_t sendBufferMax_;
  ByteRing sendRing_;
  std::uint64_t sndUna_ = 0;
  std::uint64_t sndNxt_ = 0;
  std::uint64_t sndMax_ = 0;
  std::uint64_t sendEnd_ = 0;  // end of the data written so far
  bool finQueued_ = false;
  bool finSent_ = false;      // ever sent: an ACK may cover it
  bool finInFlight_ = false;  // sent since the last timeout
  bool finAcked_ = false;
  std::size_t sndWnd_ = 0;
  std::size_t maxSndWnd_ = 0;
  Seq sndWl1_ = 0;
  Seq sndWl2_ = 0;
  RtoEstimator rto_;
  Congestion congestion_;
  LossRecovery recovery_;
  std::optional<std::pair<std::uint64_t, TimePoint>> rttProbe_;  // when timestamps are off
  unsigned retries_ = 0;
  std::vector<std::byte> scratch_;  // a segment's payload when it wraps in the ring

  // Receiving.
  Seq irs_ = 0;
  ReceiveBuffer rcv_;
  ReceiveTuning tuning_;
  std::size_t receiveGrowth_ = 0;  // granted by the host's budget
  bool finReceived_ = false;
  std::uint64_t advertisedEnd_ = 0;
  std::uint32_t tsRecent_ = 0;
  unsigned unackedSegments_ = 0;
  bool ackOwed_ = false;
  bool batched_ = false;  // the segment being handled is one of a batch
  bool ackHeld_ = false;  // owed, but sent at the end of the batch

  // Timers; kNever is off.
  TimePoint retransmitAt_ = kNever;  // also: the persist timer while the peer's window is zero
  TimePoint delayedAckAt_ = kNever;
  TimePoint lingerAt_ = kNever;  // TIME-WAIT, an orphan's FIN-WAIT-2, or when an unfinished handshake gives up
  TimePoint readerWakeAt_ = kNever;  // data that arrived without a reason to wake the reader at once
  // Checks whether the buffers have been idle since lastMoved_; it is
  // moved on lazily, so busy data costs no timer work per segment.
  TimePoint storageCheckAt_ = kNever;
  TimePoint lastMoved_{};
};

}  // namespace halvirvpn::netstack::tcp
