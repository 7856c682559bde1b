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

// Message of a read or write that ran past its deadline.
inline constexpr std::string_view kTimeoutMessage = "i/o timeout";
// Message of an operation on a connection that has been closed.
inline constexpr std::string_view kClosedMessage = "use of closed network connection";

using Deadline = std::optional<Clock::time_point>;  // nullopt: none

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;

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

class DatagramConnection {
 public:
  virtual ~DatagramConnection() = default;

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
