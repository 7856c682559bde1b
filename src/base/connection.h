// Connected byte streams and datagram flows, whatever carries them: a host
// socket, or an endpoint of the userspace network stack.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "base/address.h"
#include "base/context.h"
#include "base/error.h"

namespace halvirvpn::base {

// The conditions of a connection its users act on, one factory each; the
// texts are what the user sees, the kinds what callers test.
inline constexpr std::string_view kTimeoutMessage = "i/o timeout";
inline constexpr std::string_view kTimedOutMessage = "connection timed out";
inline constexpr std::string_view kClosedMessage = "use of closed network connection";
inline constexpr std::string_view kCanceledMessage = "operation was canceled";
inline constexpr std::string_view kResetMessage = "connection reset by peer";
inline constexpr std::string_view kRefusedMessage = "connection refused";
inline constexpr std::string_view kWouldBlockMessage = "operation would block";

// A read, write or dial that ran past its deadline.
inline Error timeoutError() { return Error(std::string(kTimeoutMessage), Error::Kind::TimedOut); }
// A TCP peer that stopped answering: its handshake or retransmissions ran out.
inline Error connectionTimedOutError() { return Error(std::string(kTimedOutMessage), Error::Kind::TimedOut); }
// An operation on a connection that has been closed.
inline Error closedError() { return Error(std::string(kClosedMessage), Error::Kind::Closed); }
// A dial or handshake given up because its context was cancelled.
inline Error canceledError() { return Error(std::string(kCanceledMessage), Error::Kind::Canceled); }
inline Error resetError() { return Error(std::string(kResetMessage), Error::Kind::Reset); }
inline Error refusedError() { return Error(std::string(kRefusedMessage), Error::Kind::Refused); }
// A non-blocking read or write that found nothing to move now.
inline Error wouldBlockError() { return Error(std::string(kWouldBlockMessage), Error::Kind::WouldBlock); }
inline bool wouldBlock(const Error& error) { return error.kind() == Error::Kind::WouldBlock; }

using Deadline = std::optional<Clock::time_point>;  // nullopt: none

// The non-blocking forms, for a user driven by readiness (relay/relay.h)
// rather than by a thread per connection. tryRead and tryWrite never wait:
// they fail with the WouldBlock kind when nothing can move now, and the
// function given to onReady runs once the connection may have become
// readable or writable, or has ended; calls may be spurious, so the user
// tries again and learns. It runs on whichever thread sees the change,
// possibly under the connection's own lock: it must only post a wake-up,
// never call back into the connection. An empty function stops the calls,
// and once onReady returns, the previous function no longer runs. Host
// sockets learn their readiness from a platform::SocketWatcher they are
// attached to first (platform/socket_watcher.h).
class NonBlockingConnection {
 public:
  virtual ~NonBlockingConnection() = default;
  // Stream: the bytes there now, 0 at the end of the stream. Datagram: one
  // datagram (perhaps empty), cut to the buffer.
  virtual Result<std::size_t> tryRead(std::span<std::byte> buffer) = 0;
  // Stream: what fits now, at least one byte. Datagram: all of it.
  virtual Result<std::size_t> tryWrite(std::span<const std::byte> data) = 0;
  virtual void onReady(std::function<void()> ready) = 0;
};

class StreamConnection : public NonBlockingConnection {
 public:
  ~StreamConnection() override = default;

  // Waits for data; returns the bytes read, 0 once the peer has finished
  // sending, or an error (deadline, reset, close).
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // Writes all of `data` or fails.
  virtual Status write(std::span<const std::byte> data) = 0;
  // Half-close: no more writes, the peer reads end of stream.
  virtual Status closeWrite() = 0;
  // Ends the connection; blocked reads and writes fail. Safe to call twice.
  virtual void close() = 0;
  // Ends the connection at once with a reset where the transport has one, so
  // the peer cannot take a cut stream for a whole one; otherwise as close().
  virtual void abort() { close(); }
  // Runs `failed` once the connection fails (a reset from the peer, an
  // abort, any other end but an orderly one), on whichever thread sees it
  // and while the connection's own lock may be held: it must not call back
  // into this connection. A relay blocked on its other side learns of the
  // failure this way. An empty function stops the calls; transports that
  // cannot tell keep quiet and their readers see the failure instead.
  virtual void onFailure(std::function<void()> failed) { (void)failed; }

  virtual void setReadDeadline(Deadline deadline) = 0;
  virtual void setWriteDeadline(Deadline deadline) = 0;

  virtual Ipv4Endpoint localEndpoint() const = 0;
  virtual Ipv4Endpoint remoteEndpoint() const = 0;
};

class DatagramConnection : public NonBlockingConnection {
 public:
  ~DatagramConnection() override = default;

  // Waits for one datagram; a longer datagram is cut to the buffer.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // Sends one datagram to the connected peer.
  virtual Status write(std::span<const std::byte> datagram) = 0;
  virtual void close() = 0;

  virtual void setReadDeadline(Deadline deadline) = 0;
  virtual void setWriteDeadline(Deadline deadline) = 0;

  virtual Ipv4Endpoint localEndpoint() const = 0;
  virtual Ipv4Endpoint remoteEndpoint() const = 0;
};

}  // namespace halvirvpn::base
