// One TCP connection as the stack hands it out: the state machine (tcb.h)
// behind a lock, with the waiting that the blocking stream calls need. This
// layer alone reads the clock, keeps the deadlines and condition variables,
// asks the instance's timer thread for wake-ups and leaves the endpoint
// table when the state machine says the connection has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/tcp/tcb.h"
#include "netstack/tcp/timers.h"

namespace halvirvpn::netstack::tcp {

// What a connection needs from the protocol instance that owns it.
class ConnectionHost : public TcbHost {
 public:
  virtual void schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) = 0;
  // The connection has ended: drop it from the endpoint table.
  virtual void detach(const FlowId& id, const void* connection) = 0;
};

class Connection final : public TimerClient, public std::enable_shared_from_this<Connection> {
 public:
  using State = Tcb::State;
  using Params = Tcb::Params;

  Connection(std::shared_ptr<ConnectionHost> host, const Params& params);
  ~Connection() override;

  const FlowId& id() const { return tcb_.id(); }
  State state() const;

  // Active open: sends the SYN.
  void openActive();
  // Passive open answering `syn`: sends the SYN-ACK.
  void openPassive(const SegmentHeader& syn);
  // Waits until the handshake completes or fails; ctx may be null.
  base::Status waitEstablished(const base::ContextPtr& ctx);

  // An inbound segment of this flow. False when the connection is done with
  // the flow and the segment should be treated as matching no endpoint. In
  // an inbound batch (inbound_batch.h) the ACK that the batch's data owes
  // goes out when the batch closes.
  bool onSegment(const Segment& segment);
  void onTimer() override;

  // The stream side.
  base::Result<std::size_t> read(std::span<std::byte> buffer);
  base::Status write(std::span<const std::byte> data);
  // Never wait: the WouldBlock kind when nothing can move now.
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer);
  base::Result<std::size_t> tryWrite(std::span<const std::byte> data);
  // Called, under this connection's lock, on every readiness event (data,
  // room, the end); see base::NonBlockingConnection.
  void onReady(std::function<void()> ready);
  base::Status closeWrite();
  void close();
  void setReadDeadline(base::Deadline deadline);
  void setWriteDeadline(base::Deadline deadline);
  // Ends the connection at once with `why`; sends RST when synchronized.
  void abort(const base::Error& why, bool sendReset);
  // Called, under this connection's lock, once it ends with an error.
  void onFailure(std::function<void()> failed);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // After every call into the state machine: wakes whoever its events
  // concern, asks for its next timer, leaves the table once it has ended.
  void settle();

  std::shared_ptr<ConnectionHost> host_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;  // also: the handshake ended
  base::Deadline readDeadline_;
  base::Deadline writeDeadline_;
  TimePoint wakeAt_ = kNever;  // the earliest wake-up asked of the timer thread
  bool heldAckDeferred_ = false;  // the inbound batch's end will send the held ACK
  std::function<void()> onFailure_;
  std::function<void()> onReady_;
  Tcb tcb_;
};

}  // namespace halvirvpn::netstack::tcp
