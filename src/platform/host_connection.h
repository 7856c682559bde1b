// What the host's outbound connections (dial.h) share on both platforms:
// their errors, deadlines that one thread may move while another waits, and
// the stream and datagram connections over a platform's socket.
//
// The socket type provides receive(buffer), send(data, stream), closeWrite(),
// close(), abort() (a reset instead of a FIN), localEndpoint(),
// remoteEndpoint() and the deadlines readDeadline and writeDeadline.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "base/connection.h"
#include "platform/dial.h"

namespace halvirvpn::platform {

// Success while the context is active, else the error a dial reports for it.
inline base::Status contextError(const base::ContextPtr& ctx) {
  switch (ctx->state()) {
    case base::Context::State::Active: return base::Status::success();
    case base::Context::State::Canceled: return base::canceledError();
    case base::Context::State::DeadlineExceeded: return base::timeoutError();
  }
  return base::Status::success();
}

// When a dial gives up: after `timeout`, or at the context's deadline when
// that comes first.
inline base::Clock::time_point dialDeadline(const base::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  const base::Clock::time_point deadline = base::Clock::now() + timeout;
  const auto ctxDeadline = ctx->deadline();
  return ctxDeadline ? std::min(deadline, *ctxDeadline) : deadline;
}

// A deadline that one thread may set while another waits on the socket.
class SharedDeadline {
 public:
  void set(base::Deadline deadline) {
    ticks_.store(deadline ? deadline->time_since_epoch().count() : kNone, std::memory_order_relaxed);
  }
  base::Deadline get() const {
    const auto ticks = ticks_.load(std::memory_order_relaxed);
    if (ticks == kNone) return std::nullopt;
    return base::Clock::time_point(base::Clock::duration(ticks));
  }

 private:
  static constexpr base::Clock::rep kNone = std::numeric_limits<base::Clock::rep>::max();
  std::atomic<base::Clock::rep> ticks_{kNone};
};

// What stream and datagram connections share: the socket's deadlines, its
// close and its addresses.
template <typename Interface, typename Socket>
class HostConnection : public Interface {
 public:
  void close() override { socket_.close(); }
  void setReadDeadline(base::Deadline deadline) override { socket_.readDeadline.set(deadline); }
  void setWriteDeadline(base::Deadline deadline) override { socket_.writeDeadline.set(deadline); }
  base::Ipv4Endpoint localEndpoint() const override { return socket_.localEndpoint(); }
  base::Ipv4Endpoint remoteEndpoint() const override { return socket_.remoteEndpoint(); }

 protected:
  template <typename... Args>
  explicit HostConnection(Args&&... args) : socket_(std::forward<Args>(args)...) {}
  Socket socket_;
};

template <typename Socket>
class HostStream final : public HostConnection<base::StreamConnection, Socket> {
 public:
  template <typename... Args>
  explicit HostStream(Args&&... args) : HostConnection<base::StreamConnection, Socket>(std::forward<Args>(args)...) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    return this->socket_.receive(buffer);
  }
  base::Status write(std::span<const std::byte> data) override { return this->socket_.send(data, true); }
  base::Status closeWrite() override { return this->socket_.closeWrite(); }
  void abort() override { this->socket_.abort(); }
};

// A datagram longer than the buffer given to read() is cut to the buffer.
template <typename Socket>
class HostDatagrams final : public HostConnection<base::DatagramConnection, Socket> {
 public:
  template <typename... Args>
  explicit HostDatagrams(Args&&... args)
      : HostConnection<base::DatagramConnection, Socket>(std::forward<Args>(args)...) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override { return this->socket_.receive(buffer); }
  base::Status write(std::span<const std::byte> datagram) override { return this->socket_.send(datagram, false); }
};

}  // namespace halvirvpn::platform
