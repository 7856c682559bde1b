// One TCP connection: the state machine of RFC 9293 with window scaling,
// timestamps and SACK (RFC 7323, 2018), loss recovery (RFC 6675), RTO
// (RFC 6298), NewReno, delayed ACKs, zero-window probes and the RFC 5961
// checks. Driven by inbound segments, its timers and the stream calls; all
// of them take the connection's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/tcp/byte_ring.h"
#include "netstack/tcp/congestion.h"
#include "netstack/tcp/receive_buffer.h"
#include "netstack/tcp/retransmit.h"
#include "netstack/tcp/sack_recovery.h"
#include "netstack/tcp/segment.h"
#include "netstack/tcp/timers.h"
#include "netstack/transport.h"

namespace halvirvpn::netstack::tcp {

inline constexpr std::string_view kResetMessage = "connection reset by peer";
inline constexpr std::string_view kRefusedMessage = "connection refused";
inline constexpr std::string_view kTimedOutMessage = "connection timed out";

// What a connection needs from the protocol instance that owns it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // Sends one segment of `id` (header checksummed); never blocks.
  virtual void transmit(const FlowId& id, std::span<const std::byte> header, std::span<const std::byte> payload) = 0;
  // Largest TCP segment, header included, that fits the link.
  virtual std::size_t maxSegmentBytes() const = 0;
  virtual void schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) = 0;
  // The connection has ended: drop it from the endpoint table.
  virtual void detach(const FlowId& id, const void* connection) = 0;
  // RFC 5961 asks to rate-limit challenge ACKs across the instance.
  virtual bool allowChallengeAck() = 0;
  virtual Seq initialSequence(const FlowId& id) = 0;
};

class Connection final : public TimerClient, public std::enable_shared_from_this<Connection> {
 public:
  enum class State { SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed };

  struct Params {
    FlowId id;
    std::size_t receiveBuffer = 0;
    std::size_t sendBuffer = 0;
    bool sack = true;
    // A handshake not done this long after the open gives up; zero leaves it
    // to the SYN retry schedule.
    base::Clock::duration handshakeLimit{};
  };

  Connection(std::shared_ptr<ConnectionHost> host, const Params& params);
  ~Connection() override;

  const FlowId& id() const { return id_; }
  State state() const;

  // Active open: sends the SYN.
  void openActive();
  // Passive open answering `syn`: sends the SYN-ACK.
  void openPassive(const SegmentHeader& syn);
  // Waits until the handshake completes or fails; ctx may be null.
  base::Status waitEstablished(const base::ContextPtr& ctx);

  // An inbound segment of this flow. False when the connection is done with
  // the flow and the segment should be treated as matching no endpoint.
  bool onSegment(const Segment& segment);
  void onTimer() override;

  // The stream side.
  base::Result<std::size_t> read(std::span<std::byte> buffer);
  base::Status write(std::span<const std::byte> data);
  base::Status closeWrite();
  void close();
  void setReadDeadline(base::Deadline deadline);
  void setWriteDeadline(base::Deadline deadline);
  // Ends the connection at once with `why`; sends RST when synchronized.
  void abort(const base::Error& why, bool sendReset);

 private:
  using Lock = std::unique_lock<std::mutex>;
  using TimePoint = base::Clock::time_point;

  bool synchronized() const;
  Seq sendSeq(std::uint64_t pos) const { return iss_ + 1 + Seq(pos); }
  Seq sendNext() const;
  // The sequence number of the next data byte expected; receiveNext() adds
  // the peer's FIN once it has been taken.
  Seq dataNext() const { return irs_ + 1 + Seq(rcv_.next()); }
  Seq receiveNext() const { return dataNext() + (finReceived_ ? 1 : 0); }
  // The position of an acknowledgment or SACK edge in our sending stream.
  std::uint64_t sendPos(Seq seq) const { return positionOf(seq, sendSeq(sndUna_), sndUna_); }

  void onSynSent(const Segment& s);
  bool acceptable(const Segment& s) const;
  void onAck(const Segment& s, std::uint64_t ackPos);
  void onData(const Segment& s);
  void onFin();
  void established(const SegmentHeader& h);
  void negotiate(const SegmentHeader& syn);
  void onRetransmitTimeout();

  // Sends what the windows allow, then any ACK still owed.
  void output();
  std::size_t sendData(std::uint64_t pos, std::size_t size, bool retransmission);
  void sendSyn();
  void sendAck();
  void sendChallengeAck();
  void sendReset();
  void send(Seq seq, std::uint8_t flags, std::span<const std::byte> payload, const SegmentOptions& options);
  SegmentOptions dataOptions() const;
  std::uint16_t windowField(bool syn);
  void queueFin();
  void ackReceived(bool immediately);
  void maybeWindowUpdate();

  void startHandshake();
  void enterTimeWait();
  void finish(std::optional<base::Error> why);
  void armRetransmit();
  void rearmTimers();
  std::uint32_t timestampNow() const;

  std::shared_ptr<ConnectionHost> host_;
  const FlowId id_;
  const bool sackWanted_;
  const base::Clock::duration handshakeLimit_;

  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;  // also: the handshake ended
  State state_ = State::Closed;
  std::optional<base::Error> error_;
  bool opened_ = false;  // openActive/openPassive ran, or abort() ruled them out
  bool handshakeDone_ = false;  // reached Established at least once
  bool passive_ = false;
  bool userClosed_ = false;
  base::Deadline readDeadline_;
  base::Deadline writeDeadline_;

  // Negotiated on the handshake.
  bool sackOk_ = false;
  bool timestampsOk_ = false;
  bool windowScaleOk_ = false;
  std::uint8_t sendScale_ = 0;
  std::uint8_t receiveScale_ = 0;
  std::size_t mss_ = 0;  // payload bytes per full segment

  // Sending: positions count data bytes from just after our SYN.
  Seq iss_ = 0;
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
  bool finReceived_ = false;
  std::uint64_t advertisedEnd_ = 0;
  std::uint32_t tsRecent_ = 0;
  unsigned unackedSegments_ = 0;
  bool ackOwed_ = false;

  // Timers; TimePoint::max() is off.
  TimePoint retransmitAt_ = TimePoint::max();
  TimePoint delayedAckAt_ = TimePoint::max();
  TimePoint lingerAt_ = TimePoint::max();  // also: when an unfinished handshake gives up
  TimePoint readerWakeAt_ = TimePoint::max();
  TimePoint wakeAt_ = TimePoint::max();
};

}  // namespace halvirvpn::netstack::tcp
